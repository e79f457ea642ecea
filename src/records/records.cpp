/*
 * Converts and checks the small text values that other code builds on: hex, thumbprints, hosts,
 * ports and file names. The checks work on string views, allocate nothing and report bad input
 * through their return value. Reading a thumbprint's time goes through the strict hex decoder, so
 * malformed text is turned away before a byte is picked out.
 */
#include "records/records.hpp"

#include <array>

namespace vz {

namespace {
constexpr char hex_digits[] = "0123456789abcdef";

// A digit's value, or no_digit.
constexpr int no_digit = -1;
int hex_value(char c, hex_case accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == hex_case::any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return no_digit;
}
}  // namespace

void hex_encode(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = hex_digits[b >> 4];
    *out++ = hex_digits[b & 15];
  }
}

bool hex_decode(std::string_view text, std::span<std::uint8_t> out, hex_case accepted) {
  if (text.size() != 2 * out.size()) return false;
  // The whole text is checked before the first write, which is what leaves out untouched on
  // failure.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i], accepted) < 0) return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i], accepted) << 4 |
                                       hex_value(text[2 * i + 1], accepted));
  }
  return true;
}

std::optional<std::int32_t> thumbprint_time(std::string_view thumbprint) {
  std::array<std::uint8_t, thumbprint_raw_size> raw{};
  if (!hex_decode(thumbprint, raw, hex_case::lower)) return std::nullopt;
  unsigned char when_be[4];
  // Gathers raw bytes 4, 9, 14 and 19, the time's bytes from high to low.
  for (std::size_t t = 0; t < 4; ++t) when_be[t] = raw[thumbprint_time_pos(t)];
  return static_cast<std::int32_t>(load_be32(when_be));
}

bool host_name_ok(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::optional<unsigned> port_number(std::string_view port) {
  if (port.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v never exceeds 655359 and a long text cannot wrap round.
    // Leading zeros pass: "0022" gives 22.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // NUL needs its own search, since the set above is a C string and ends at its first NUL.
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vz
