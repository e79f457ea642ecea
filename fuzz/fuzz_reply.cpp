// Feeds arbitrary client output, cut into arbitrary blocks, to the reply
// parser: it must never read or write out of bounds, and a decoded payload
// must keep its zero tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "channel/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the block size, so splits are explored too.
  std::size_t block = 1 + data[0] * 61u;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  vz::reply_parser parser;
  auto st = vz::reply_parser::status::more;
  while (!rest.empty() && st == vz::reply_parser::status::more) {
    std::size_t n = rest.size() < block ? rest.size() : block;
    st = parser.feed(rest.first(n));
    rest = rest.subspan(n);
  }
  vz::payload out;
  vz::status rc = parser.finish(out);
  if (rc != vz::status::ok && !out.empty()) std::abort();
  if (rc == vz::status::ok && !out.empty()) {
    for (std::size_t i = 0; i < vz::payload_zero_tail; ++i) {
      if (out.data()[out.size() + i] != 0) std::abort();
    }
  }
  return 0;
}
