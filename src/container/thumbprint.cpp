// Operation thumbprints.
#include <string>

#include "container.hpp"
#include "contracts/contracts.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// Raw thumbprint layout (fixed; every maker and reader of thumbprints uses
// it): the 16 digest bytes in order, with the 4 big-endian time bytes put
// after every fourth digest byte, so time byte i sits at raw position 5*i+4:
//   d0 d1 d2 d3 T0 d4 d5 d6 d7 T1 d8 d9 d10 d11 T2 d12 d13 d14 d15 T3
constexpr std::size_t time_pos(std::size_t i) { return 5 * i + 4; }

}  // namespace

thumbprint_text thumbprint_make(std::int32_t when, std::string_view username, int operation,
                                std::string_view ident) {
  std::string source = std::to_string(when);
  source.append("-").append(username).append("-").append(std::to_string(operation));
  source.append("-").append(ident);
  md5_digest digest{};
  alg_md5_buffer({reinterpret_cast<const std::uint8_t*>(source.data()), source.size()}, digest);

  std::array<std::uint8_t, thumbprint_raw_size> raw{};
  unsigned char when_be[4];
  store_be32(when_be, static_cast<std::uint32_t>(when));
  std::size_t d = 0;
  for (std::size_t pos = 0, t = 0; pos < raw.size(); ++pos) {
    raw[pos] = t < 4 && pos == time_pos(t) ? when_be[t++] : digest[d++];
  }

  thumbprint_text out{};
  hex_encode(raw, out.data());
  out[thumbprint_digits] = '\0';
  return out;
}

std::optional<std::int32_t> thumbprint_time(std::string_view thumbprint) {
  std::array<std::uint8_t, thumbprint_raw_size> raw{};
  if (!hex_decode(thumbprint, raw, hex_case::lower)) return std::nullopt;
  unsigned char when_be[4];
  for (std::size_t t = 0; t < 4; ++t) when_be[t] = raw[time_pos(t)];
  return static_cast<std::int32_t>(load_be32(when_be));
}

}  // namespace vz
