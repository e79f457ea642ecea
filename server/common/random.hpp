// Random bytes and texts from libcrypto's generator, for tokens, salts and
// report names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zkq {

// Fills out from the system's random generator; throws std::runtime_error
// when it cannot (nothing may fall back to a weaker source).
void random_bytes(std::span<std::uint8_t> out);

// n characters drawn uniformly from alphabet (at most 256 characters).
std::string random_text(std::size_t n, std::string_view alphabet);

// Lowercase hexadecimal of bytes.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace zkq
