// The header reader: tells a container from any other file.
#include <algorithm>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

int read_tag_header(const plat_file& f, tag_block* tag_out, const crypt_key* key, bool* decrypted) {
  if (decrypted) *decrypted = false;
  if (tag_out) tag_out->fill(0);
  if (plat_size(f) < container_min_size) return header_none;
  if (plat_seek(f, 0, plat_whence::start) != 0) return header_none;

  std::array<std::uint8_t, tag_header_size> header{};
  if (plat_read_full(f, header) != static_cast<std::int64_t>(header.size())) return header_none;
  std::size_t length = load_be16(header.data());
  if (length > tag_max) return header_none;

  std::array<std::uint8_t, tag_max> sealed{};
  std::span<std::uint8_t> body(sealed.data(), length);
  if (plat_read_full(f, body) != static_cast<std::int64_t>(length)) return header_none;
  md5_digest digest;
  alg_md5_buffer(body, digest);
  if (!std::equal(digest.begin(), digest.end(), header.begin() + 2)) return header_none;

  if (tag_out && key) {
    // The digest covers the ciphertext only, so another header key passes it;
    // a tag that does not open stays zero-filled, and callers refuse it.
    std::size_t out_length = tag_block_size;
    bool ok = crypt_dec(body, *tag_out, out_length, *key) >= 0 && out_length == tag_block_size;
    if (!ok) tag_out->fill(0);
    if (decrypted) *decrypted = ok;
  }
  return header_ok;
}

}  // namespace vz
