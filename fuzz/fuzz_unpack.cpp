// Arbitrary bytes as an identity package, restored into an empty
// configuration directory: nothing may appear outside it, only "id-<plain
// name>" files inside it, each holding exactly the data of the last whole
// entry of that name, and no temporary file may be left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vizedururid.h"

namespace {

std::uint32_t be32_at(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
         std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

bool plain(std::string_view n) {
  return !n.empty() && n != "." && n != ".." &&
         n.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// What the package says should be restored: the format read independently
// of the library. Names longer than 4095 bytes and data over 16 MiB are not
// identity files and are skipped; a cut entry ends the package.
std::map<std::string, std::string> expected(std::span<const std::uint8_t> d) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  for (;;) {
    if (d.size() - at < 4) break;
    std::uint32_t n = be32_at(d, at);
    at += 4;
    if (d.size() - at < n) break;
    std::string name(reinterpret_cast<const char*>(d.data() + at), n);
    at += n;
    if (d.size() - at < 4) break;
    std::uint32_t len = be32_at(d, at);
    at += 4;
    if (d.size() - at < len) break;
    std::string data(reinterpret_cast<const char*>(d.data() + at), len);
    at += len;
    if (n <= 4095 && len <= (16u << 20) && name.starts_with("id-") && plain(name.substr(3))) {
      out[name] = std::move(data);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = vz::fuzz;
  // <scratch>/conf is the target, <scratch>/pkg the package; nothing else
  // may ever appear under <scratch>.
  static const std::string conf = [] {
    std::string c = f::scratch_dir() + "/conf";
    std::filesystem::create_directory(c);
    ::setenv("CONF_DIR", c.c_str(), 1);
    return c;
  }();
  static const std::string pkg = f::scratch_dir() + "/pkg";
  f::clear_dir(conf);
  std::span<const std::uint8_t> input(data, size);
  f::write_bytes(pkg, input);

  FUZZ_CHECK(qvrapi_unpack_file(pkg.c_str()) == 0);

  std::map<std::string, std::string> want = expected(input);
  std::set<std::string> outside = f::tree(f::scratch_dir());
  for (const auto& entry : want) {
    FUZZ_CHECK(outside.erase("conf/" + entry.first) == 1);  // restored
  }
  FUZZ_CHECK(outside == (std::set<std::string>{"conf", "pkg"}));  // nothing else
  for (const auto& [name, bytes] : want) {
    FUZZ_CHECK(f::read_bytes(conf + "/" + name) == bytes);
  }
  return 0;
}
