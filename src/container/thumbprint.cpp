// Operation thumbprints.
#include <string>

#include "container.hpp"
#include "contracts/contracts.hpp"
#include "records/records.hpp"

namespace vz {

// Hashes the text when-username-operation-ident with MD5, spreads the four big-endian bytes of
// when among the digest bytes and returns the mix as NUL-terminated hex.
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
    // t counts the time bytes placed. Testing t < 4 first keeps thumbprint_time_pos from being
    // asked for a fifth position.
    raw[pos] = t < 4 && pos == thumbprint_time_pos(t) ? when_be[t++] : digest[d++];
  }

  thumbprint_text out{};
  hex_encode(raw, out.data());
  out[thumbprint_digits] = '\0';
  return out;
}

}  // namespace vz
