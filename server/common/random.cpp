/*
 * Draws bytes from libcrypto and turns them into text: random_text filters a pool filled by
 * random_bytes, while hex writes two digits per byte. A generator failure leaves both random
 * functions as an exception.
 */
#include "common/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

namespace zkq {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so larger spans are filled in pieces.
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      throw std::runtime_error("the random generator failed");
    }
    out = out.subspan(n);
  }
}

std::string random_text(std::size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet");
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so every character is equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  std::vector<std::uint8_t> pool(n + 16);
  while (out.size() < n) {
    random_bytes(pool);
    for (std::uint8_t b : pool) {
      // With 62 characters the limit is 248: byte 250 is skipped, since keeping it would favour
      // the first eight characters.
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace zkq
