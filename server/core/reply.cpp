#include "core/reply.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace zkq {

namespace {
constexpr std::size_t line_chars = 64;
constexpr std::size_t line_bytes = line_chars / 4 * 3;
}  // namespace

std::string encode_reply(std::span<const std::uint8_t> payload) {
  std::string out = "response from zkqvrctl(" + std::to_string(payload.size()) + ")\n";
  out.reserve(out.size() + payload.size() / 3 * 4 + payload.size() / line_bytes + 16);
  unsigned char line[line_chars + 1];
  for (std::size_t at = 0; at < payload.size(); at += line_bytes) {
    std::size_t n = std::min(line_bytes, payload.size() - at);
    int len = EVP_EncodeBlock(line, payload.data() + at, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(len));
    out.push_back('\n');
  }
  // An empty payload still gets its line feed: the dot line must follow one.
  if (payload.empty()) out.push_back('\n');
  out.append(".\n");
  return out;
}

std::string encode_reply(std::string_view payload) {
  return encode_reply(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

}  // namespace zkq
