// What the fuzz targets share: a scratch directory for the files they write
// (in memory where /dev/shm exists, so that the library's flushes cost
// little), removed when the process exits, and small file helpers.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vz::fuzz {

// A property of the target that failed: says which, then crashes so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The header key of every container in fuzz/corpus (make_corpus uses it).
inline constexpr const char* header_key = "0011223344556677";

inline const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes it runs after the
  // statics' destructors.
  static const std::string* dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path();
    auto* d = new std::string(base + "/vzfuzz-XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) std::abort();
    return d;
  }();
  static const bool cleanup = (std::atexit([] {
                                 std::error_code e;
                                 std::filesystem::remove_all(*dir, e);
                               }),
                               true);
  (void)cleanup;
  return *dir;
}

inline void write_bytes(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) std::abort();  // the scratch directory must take it
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every name in a directory, recursively, relative to it ("sub/name").
inline std::set<std::string> tree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Empties a directory (keeps it).
inline void clear_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace vz::fuzz
