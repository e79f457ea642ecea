// The DLL exports exactly the 19 qvrapi_ functions, undecorated, and
// imports only DLLs that every Windows 10 machine has: read straight from
// its PE export and import tables, then loaded and called by name.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "exports/export_names.hpp"
#include "vizedururid.h"
#include "support/fake_vsh.hpp"
#include "windows/win_run.hpp"

namespace vz::test {
namespace {

const std::set<std::string>& kExports = vz::test::export_names;

// System DLLs of every Windows 10 installation (lower case). msvcrt.dll is
// the C runtime the toolchain links against.
const std::set<std::string> kAllowedImports = {"kernel32.dll", "bcrypt.dll", "advapi32.dll",
                                               "msvcrt.dll"};

// A PE image read from a file, with bounds-checked access by RVA.
class pe_image {
 public:
  explicit pe_image(std::string bytes) : b_(std::move(bytes)) {}

  // False unless the file is a well-formed 64-bit PE image.
  bool parse() {
    IMAGE_DOS_HEADER dos;
    if (!read(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return false;
    // SizeOfOptionalHeader comes from the file and may differ from the size of our struct, so the
    // section table is located with it. With e_lfanew 128 and an optional header of 240 bytes, it
    // starts at 128 + 24 + 240 = 392.
    IMAGE_NT_HEADERS64 nt;
    // A negative e_lfanew becomes a huge size_t here, which read() rejects as beyond the end.
    if (!read(static_cast<std::size_t>(dos.e_lfanew), nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return false;
    }
    nt_ = nt;
    std::size_t sec = static_cast<std::size_t>(dos.e_lfanew) +
                      offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                      nt.FileHeader.SizeOfOptionalHeader;
    for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER s;
      if (!read(sec + i * sizeof s, s)) return false;
      sections_.push_back(s);
    }
    return true;
  }

  bool is_dll() const { return (nt_.FileHeader.Characteristics & IMAGE_FILE_DLL) != 0; }

  IMAGE_DATA_DIRECTORY directory(unsigned index) const {
    // An index past the count in the header yields a zeroed entry, which the tests take as "no
    // such table" from its VirtualAddress of 0.
    return index < nt_.OptionalHeader.NumberOfRvaAndSizes ? nt_.OptionalHeader.DataDirectory[index]
                                                          : IMAGE_DATA_DIRECTORY{};
  }

  // File offset of an RVA, if a section holds it.
  std::optional<std::size_t> offset(std::uint32_t rva) const {
    for (const auto& s : sections_) {
      // Either size may be the larger: raw data is padded to the file alignment, while VirtualSize
      // may include a zero-filled tail that the file does not store.
      std::uint32_t size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
      // The first comparison keeps the unsigned subtraction from wrapping. For a section at RVA
      // 0x3000 with raw data at 0x1A00, RVA 0x3010 gives file offset 0x1A10.
      if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size) {
        std::size_t off = s.PointerToRawData + (rva - s.VirtualAddress);
        if (off < b_.size()) return off;
      }
    }
    return std::nullopt;
  }

  template <class T>
  bool read_rva(std::uint32_t rva, T& out) const {
    auto off = offset(rva);
    return off && read(*off, out);
  }

  std::optional<std::string> string_at(std::uint32_t rva) const {
    auto off = offset(rva);
    if (!off) return std::nullopt;
    // A string that runs to the end of the file without a terminator counts as unreadable.
    std::size_t end = b_.find('\0', *off);
    if (end == std::string::npos) return std::nullopt;
    return b_.substr(*off, end - *off);
  }

 private:
  template <class T>
  bool read(std::size_t off, T& out) const {
    // Subtracting from the size, once off is known to be within it, avoids the overflow that off +
    // sizeof out could have.
    if (off > b_.size() || b_.size() - off < sizeof out) return false;
    // Copied rather than cast, since a file offset need not be aligned for T.
    std::memcpy(&out, b_.data() + off, sizeof out);
    return true;
  }

  std::string b_;
  IMAGE_NT_HEADERS64 nt_{};
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string dll_path(const char* name = "vizedururid.dll") { return exe_dir() + name; }

// The first library and its companion, each with the names it exports.
struct dll_case {
  const char* file;
  std::set<std::string> exports;
};
// The companion must export the first library's functions as well as its own, so its expected set
// is the union of both.
std::set<std::string> companion_exports() {
  std::set<std::string> all = kExports;
  all.insert(companion_names.begin(), companion_names.end());
  return all;
}

class PeTables : public ::testing::TestWithParam<dll_case> {
 protected:
  // The file is read when the fixture is built; parsing waits for SetUp, where a failed ASSERT
  // keeps the test body from running on a half-read image.
  pe_image image{read_file(dll_path(GetParam().file))};
  void SetUp() override {
    ASSERT_TRUE(image.parse()) << "not a 64-bit PE image: " << dll_path(GetParam().file);
    ASSERT_TRUE(image.is_dll());
  }
};

INSTANTIATE_TEST_SUITE_P(BothLibraries, PeTables,
                         ::testing::Values(dll_case{"vizedururid.dll", kExports},
                                           dll_case{"vizedururid_ext.dll", companion_exports()}),
                         [](const ::testing::TestParamInfo<dll_case>& info) {
                           return std::string(info.index == 0 ? "first" : "companion");
                         });

TEST_P(PeTables, ExportsExactlyItsFunctionsByName) {
  const std::set<std::string>& want = GetParam().exports;
  IMAGE_DATA_DIRECTORY dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(dir.VirtualAddress, 0u) << "no export table";
  IMAGE_EXPORT_DIRECTORY ex;
  ASSERT_TRUE(image.read_rva(dir.VirtualAddress, ex));
  // This is the name stored inside the DLL, not the name of the file on disk. An unreadable one
  // becomes an empty string and fails the comparison.
  EXPECT_EQ(lower(image.string_at(ex.Name).value_or("")), GetParam().file);
  // Every function has a name: nothing is exported by ordinal alone.
  EXPECT_EQ(ex.NumberOfFunctions, ex.NumberOfNames);
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < ex.NumberOfNames; ++i) {
    std::uint32_t name_rva = 0;
    // AddressOfNames is the RVA of an array of 4-byte RVAs, one for each name: entry 3 lies 12
    // bytes in.
    ASSERT_TRUE(image.read_rva(ex.AddressOfNames + 4 * i, name_rva));
    auto name = image.string_at(name_rva);
    ASSERT_TRUE(name.has_value());
    names.insert(*name);
  }
  // Checked in both directions, so a failure lists each missing and each surplus name instead of
  // just two unequal sets.
  for (const auto& n : want) EXPECT_EQ(names.count(n), 1u) << "missing export " << n;
  for (const auto& n : names) EXPECT_EQ(want.count(n), 1u) << "unexpected export " << n;
}

TEST_P(PeTables, ImportsOnlySystemDlls) {
  std::set<std::string> dlls;
  IMAGE_DATA_DIRECTORY dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(dir.VirtualAddress, 0u) << "no import table";
  // The table carries no count; a descriptor whose Name is 0 ends it. Without that terminator the
  // loop still stops, at the first read that falls outside the image.
  for (std::uint32_t rva = dir.VirtualAddress;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d;
    ASSERT_TRUE(image.read_rva(rva, d));
    if (d.Name == 0) break;
    auto name = image.string_at(d.Name);
    ASSERT_TRUE(name.has_value());
    dlls.insert(lower(*name));
  }
  // DLLs loaded on first use count as imports too.
  IMAGE_DATA_DIRECTORY delay = image.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
  // This table is optional: without one the address is 0 and the loop body never runs.
  for (std::uint32_t rva = delay.VirtualAddress; rva != 0;
       rva += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
    IMAGE_DELAYLOAD_DESCRIPTOR d;
    ASSERT_TRUE(image.read_rva(rva, d));
    if (d.DllNameRVA == 0) break;
    // A name that cannot be read becomes "?", which is not in the allowed set and so fails below.
    dlls.insert(lower(image.string_at(d.DllNameRVA).value_or("?")));
  }
  // These two also show that the walk found something, as the loop below would pass on an empty
  // set.
  EXPECT_EQ(dlls.count("kernel32.dll"), 1u);
  EXPECT_EQ(dlls.count("bcrypt.dll"), 1u) << "the cipher and hashes come from CNG";
  for (const auto& d : dlls) {
    EXPECT_EQ(kAllowedImports.count(d), 1u) << "imports " << d << ", not a system DLL";
  }
}

TEST(Dll, LoadsAndResolvesEveryExportByName) {
  // The full path makes sure that the DLL beside the test program is the one loaded.
  HMODULE lib = LoadLibraryA(dll_path().c_str());
  ASSERT_NE(lib, nullptr) << "LoadLibraryA failed: " << GetLastError();
  for (const auto& n : kExports) {
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(lib, n.c_str())), nullptr) << n;
  }
  auto upload = reinterpret_cast<int(__cdecl*)()>(
      reinterpret_cast<void*>(GetProcAddress(lib, "qvrapi_upload")));
  ASSERT_NE(upload, nullptr);
  // The functions are also called, not merely resolved; with no arguments this one must return 0.
  EXPECT_EQ(upload(), 0);
  EXPECT_EQ(GetProcAddress(lib, "remote_call"), nullptr);
  FreeLibrary(lib);
}

// The companion loads on its own and its functions answer by name.
TEST(Dll, TheCompanionLoadsAndAnswers) {
  HMODULE lib = LoadLibraryA(dll_path("vizedururid_ext.dll").c_str());
  ASSERT_NE(lib, nullptr) << "LoadLibraryA failed: " << GetLastError();
  for (const auto& n : companion_exports()) {
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(lib, n.c_str())), nullptr) << n;
  }
  auto core = reinterpret_cast<long(__cdecl*)()>(
      reinterpret_cast<void*>(GetProcAddress(lib, "qvrx_core_version")));
  auto words = reinterpret_cast<const char*(__cdecl*)(const char*, int)>(
      reinterpret_cast<void*>(GetProcAddress(lib, "qvrx_strerror")));
  ASSERT_NE(core, nullptr);
  ASSERT_NE(words, nullptr);
  // The version is packed into one number, two decimal digits each for minor and patch: 1.2.3
  // would be 10203.
  EXPECT_EQ(core(), VIZEDURURID_VERSION_MAJOR * 10000L + VIZEDURURID_VERSION_MINOR * 100L +
                        VIZEDURURID_VERSION_PATCH);
  EXPECT_STREQ(words("qvrapi_file_readtag", -2), "the file is not a container");
  FreeLibrary(lib);
}

}  // namespace
}  // namespace vz::test
