// Shared record helpers: byte order, text fields, plain file names and the
// rules that find the configuration directory.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vizedururid.h"

namespace vz {

// Big-endian conversions of 32- and 16-bit values held in host variables
// (the htonl/ntohl pair; each is its own inverse).
std::uint32_t be32(std::uint32_t v);
std::uint16_t be16(std::uint16_t v);
inline std::int32_t be32s(std::int32_t v) {
  return static_cast<std::int32_t>(be32(static_cast<std::uint32_t>(v)));
}

// Reads and writes big-endian integers at a byte address.
std::uint32_t load_be32(const unsigned char* p);
std::uint16_t load_be16(const unsigned char* p);
void store_be32(unsigned char* p, std::uint32_t v);
void store_be16(unsigned char* p, std::uint16_t v);

// The text of a fixed-size text field: up to its first NUL, never beyond the
// field, so a field without terminator is cut at its end.
template <std::size_t N>
std::string_view text_field(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return {field, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N};
}

// A plain file-name component: not empty, no '/', '\\' or ':', not "." or "..".
bool is_plain_name(std::string_view name);

// Directory rules. Each reads the environment at the time of the call; a
// variable set to an empty value counts as unset.
// Rule 1: CONF_DIR.
std::optional<std::string> dir_rule1();
// Rule 2: CONF_DIR, else USERPROFILE.
std::optional<std::string> dir_rule2();
// Rule 3: CONF_DIR, else USERPROFILE, else ".".
std::string dir_rule3();

// "<dir>/<name>"
std::string path_join(std::string_view dir, std::string_view name);

}  // namespace vz
