// The shared library exports exactly the 19 qvrapi_ functions and nothing
// else: read its dynamic symbol table straight from the ELF file.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "exports/export_names.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

// Checks the exported names of two shared libraries in two ways. Parsing the file's bytes for
// defined dynamic symbols reveals names nobody expected, while loading the library and looking up
// each expected name shows that the loader finds it. The parser returns names without versions, so
// the version nodes are tested by lookup alone.
const std::set<std::string>& kExports = vz::test::export_names;

// Defined, globally visible symbols of the dynamic symbol table.
std::set<std::string> defined_dynamic_symbols(const std::string& image) {
  std::set<std::string> out;
  // An image too short for the header, or not 64-bit ELF, gives an empty set; the callers assert
  // against that before comparing.
  if (image.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return out;
  }
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    // Copied out rather than cast, since the bytes of a string need not be aligned for the struct.
    std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section holding its names.
    Elf64_Shdr strtab = section(sh.sh_link);
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + sh.sh_offset + off, sizeof sym);
      unsigned bind = ELF64_ST_BIND(sym.st_info);
      // SHN_ABS entries name the version nodes, not functions.
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS ||
          (bind != STB_GLOBAL && bind != STB_WEAK))
        continue;
      // The name ends at its null in the string table; one present under several versions is kept
      // once.
      out.insert(image.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return out;
}

TEST(Exports, ExactlyTheNineteenQvrapiFunctions) {
  auto syms = defined_dynamic_symbols(vz::test::read_file(VZ_SHARED_LIBRARY));
  ASSERT_FALSE(syms.empty()) << "no dynamic symbols read from " << VZ_SHARED_LIBRARY;
  for (const auto& name : kExports) EXPECT_EQ(syms.count(name), 1u) << "missing export " << name;
  for (const auto& name : syms) {
    EXPECT_EQ(kExports.count(name), 1u) << "unexpected export " << name;
  }
}

TEST(Exports, LoadableAndCallableByName) {
  // RTLD_NOW makes an unresolved reference fail here instead of at a later call, and RTLD_LOCAL
  // keeps these names out of the global scope, as the companion exports the same ones.
  void* lib = dlopen(VZ_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  auto upload = reinterpret_cast<int (*)()>(dlsym(lib, "qvrapi_upload"));
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload(), 0);
  // Each export carries the version node of the major version.
  const std::string node = "VIZEDURURID_" + std::to_string(VIZEDURURID_VERSION_MAJOR);
  // A plain dlsym names no version, so only dlvsym can tell which node holds the name.
  for (const auto& name : kExports) {
    EXPECT_NE(dlvsym(lib, name.c_str(), node.c_str()), nullptr) << name << "@" << node;
  }
  // Internal names stay hidden.
  EXPECT_EQ(dlsym(lib, "_ZN2vz11remote_callEPKcS1_RKNS_7commandERNS_7payloadE"), nullptr);
  dlclose(lib);
}

// The companion: the same 19 in the same node, its own in a node of their
// own, nothing else.
TEST(Exports, TheCompanionHasTheNineteenAndItsOwnInTheirNodes) {
  auto syms = defined_dynamic_symbols(vz::test::read_file(VZ_COMPANION_LIBRARY));
  ASSERT_FALSE(syms.empty()) << "no dynamic symbols read from " << VZ_COMPANION_LIBRARY;
  std::set<std::string> want = kExports;
  want.insert(vz::test::companion_names.begin(), vz::test::companion_names.end());
  // Equality fails on a missing name and on an extra one alike.
  EXPECT_EQ(syms, want);

  void* lib = dlopen(VZ_COMPANION_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::string node = "VIZEDURURID_" + std::to_string(VIZEDURURID_VERSION_MAJOR);
  const std::string ext_node = "VIZEDURURID_EXT_" + std::to_string(VIZEDURURID_VERSION_MAJOR);
  for (const auto& name : kExports) {
    EXPECT_NE(dlvsym(lib, name.c_str(), node.c_str()), nullptr) << name << "@" << node;
    // A name present in both nodes would pass the check above, so its absence from the other is
    // tested too.
    EXPECT_EQ(dlvsym(lib, name.c_str(), ext_node.c_str()), nullptr) << name << "@" << ext_node;
  }
  for (const auto& name : vz::test::companion_names) {
    EXPECT_NE(dlvsym(lib, name.c_str(), ext_node.c_str()), nullptr) << name << "@" << ext_node;
    EXPECT_EQ(dlvsym(lib, name.c_str(), node.c_str()), nullptr) << name << "@" << node;
  }
  auto version = reinterpret_cast<long (*)()>(dlsym(lib, "qvrx_core_version"));
  ASSERT_NE(version, nullptr);
  // Version 1.2.3, for example, must come back as 10000 + 200 + 3 = 10203.
  EXPECT_EQ(version(), VIZEDURURID_VERSION_MAJOR * 10000L + VIZEDURURID_VERSION_MINOR * 100L +
                           VIZEDURURID_VERSION_PATCH);
  dlclose(lib);
}

}  // namespace
