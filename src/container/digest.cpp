// The content digest of a container and the identifier text.
#include "format.hpp"
#include "records/records.hpp"

namespace vz {

int content_digest(chunk_reader& in, const crypt_key& file_key, md5_digest& digest) {
  if (!in.ok()) return -8;
  md5_ctx ctx;
  if (md5_init_ctx(ctx) != 0) return -9;
  std::array<std::uint8_t, chunk_max> sealed;
  std::array<std::uint8_t, chunk_plain_max> plain;
  for (;;) {
    int n = read_chunk(in, sealed);
    if (n < 0) return -8;
    if (n == 0) break;
    std::size_t length = plain.size();
    if (crypt_dec(std::span(sealed).first(static_cast<std::size_t>(n)), plain, length, file_key) <
        0)
      return -9;
    std::span<const std::uint8_t> piece(plain.data(), length);
    int rc =
        length == md5_block_size ? md5_process_block(piece, ctx) : md5_process_bytes(piece, ctx);
    if (rc != 0) return -9;
  }
  return md5_finish_ctx(ctx, digest) == 0 ? 0 : -9;
}

ident_text format_ident(const char (&prefix)[3], const md5_digest& digest, std::uint8_t last) {
  ident_text out{};
  out[0] = prefix[0];
  out[1] = prefix[1];
  hex_encode(digest, out.data() + 2);
  hex_encode({&last, 1}, out.data() + 2 + 2 * digest.size());
  return out;
}

}  // namespace vz
