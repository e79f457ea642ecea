// Records: the common floor every layer stands on. Owns byte order, text
// fields, hexadecimal text, plain file names, host and port checks and
// the thumbprint layout; the rules that find the configuration directory
// are beside it, in directories.hpp. Knows no OS and no cipher library.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vizedururid.h"

namespace vz {

// Reads and writes big-endian integers at a byte address.
inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint16_t load_be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void store_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void store_be16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Big-endian conversions of 32- and 16-bit values held in host variables
// (what the record fields need; each is its own inverse).
inline std::uint32_t be32(std::uint32_t v) {
  unsigned char b[4];
  store_be32(b, v);
  std::uint32_t out;
  std::memcpy(&out, b, sizeof out);
  return out;
}
inline std::uint16_t be16(std::uint16_t v) {
  unsigned char b[2];
  store_be16(b, v);
  std::uint16_t out;
  std::memcpy(&out, b, sizeof out);
  return out;
}
inline std::int32_t be32s(std::int32_t v) {
  return static_cast<std::int32_t>(be32(static_cast<std::uint32_t>(v)));
}

// The text of a fixed-size text field: up to its first NUL, never beyond the
// field, so a field without terminator is cut at its end.
template <std::size_t N>
std::string_view text_field(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N};
}

// Hexadecimal text, the one encoder and decoder of the library.
// Writes 2 * bytes.size() lowercase digits to out (no terminator).
void hex_encode(std::span<const std::uint8_t> bytes, char* out);
enum class hex_case { lower, any };
// Decodes exactly 2 * out.size() digits; false (out unchanged) for a text of
// another length or holding anything else.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out, hex_case accepted);

// A plain file-name component: not empty, no '/', '\\' or ':', not "." or "..".
bool is_plain_name(std::string_view name);

// A host name or address: letters, digits, '.', '-' and ':', not empty and
// not starting with '-' (the client would take it for an option).
bool host_name_ok(std::string_view host);
// A decimal port 1..65535; nullopt for anything else.
std::optional<unsigned> port_number(std::string_view port);

// Raw operation thumbprint layout (fixed; every maker and reader of
// thumbprints uses it): the 16 digest bytes in order, with the 4 big-endian
// time bytes put after every fourth digest byte, so time byte i sits at raw
// position 5*i+4:
//   d0 d1 d2 d3 T0 d4 d5 d6 d7 T1 d8 d9 d10 d11 T2 d12 d13 d14 d15 T3
inline constexpr std::size_t thumbprint_raw_size = 20;
inline constexpr std::size_t thumbprint_digits = 2 * thumbprint_raw_size;
constexpr std::size_t thumbprint_time_pos(std::size_t i) { return 5 * i + 4; }
// The time stored in a thumbprint; nothing when the text is not exactly 40
// lowercase hex digits.
std::optional<std::int32_t> thumbprint_time(std::string_view thumbprint);

}  // namespace vz
