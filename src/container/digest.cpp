// The content digest of a container and the identifier text.
#include <algorithm>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

status content_digest(chunk_reader& in, const crypt_key& file_key, md5_digest& digest,
                      std::uint64_t& size, const container_sink* sink) {
  size = 0;
  if (!in.ok()) return status::no_memory;
  md5_ctx ctx;
  if (md5_init_ctx(ctx) != 0) return status::digest_failed;
  std::array<std::uint8_t, chunk_max> sealed;
  std::array<std::uint8_t, chunk_plain_max> plain;
  for (;;) {
    int n = read_chunk(in, sealed);
    if (n < 0) return status::chunk_unreadable;
    if (n == 0) break;
    std::size_t length = plain.size();
    if (crypt_dec(std::span(sealed).first(static_cast<std::size_t>(n)), plain, length, file_key) <
        0)
      return status::chunk_undecryptable;
    std::span<const std::uint8_t> piece(plain.data(), length);
    size += length;
    int rc =
        length == md5_block_size ? md5_process_block(piece, ctx) : md5_process_bytes(piece, ctx);
    if (rc != 0) return status::digest_failed;
    if (sink && (*sink)(piece) < 0) return status::write_failed;
  }
  return md5_finish_ctx(ctx, digest) == 0 ? status::ok : status::digest_failed;
}

status check_content(const tag_block& tag, const md5_digest& digest, std::uint64_t size) {
  const std::uint32_t filesize = load_be32(tag.data() + tag_filesize_offset);
  const ident_text ident = format_ident("F0", digest, static_cast<std::uint8_t>(filesize));
  const bool same_ident = std::equal(ident.begin(), ident.end(),
                                     reinterpret_cast<const char*>(tag.data() + tag_ident_offset));
  return same_ident && size == filesize ? status::ok : status::content_mismatch;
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
