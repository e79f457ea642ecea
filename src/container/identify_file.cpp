// File identifiers: MD5 of the plain content and the low byte of its size.
#include <new>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// Plain files are read in large pieces: MD5 does not depend on how the bytes
// are split, and fewer reads keep pace with a plain md5sum.
constexpr std::size_t plain_piece = 32 * md5_block_size;

int plain_digest(const plat_file& f, md5_digest& digest) {
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[plain_piece]);
  md5_ctx ctx;
  if (!buf || md5_init_ctx(ctx) != 0) return -1;
  for (;;) {
    std::int64_t n = plat_read_full(f, {buf.get(), plain_piece});
    if (n < 0) return -1;
    std::span<const std::uint8_t> got(buf.get(), static_cast<std::size_t>(n));
    for (; got.size() >= md5_block_size; got = got.subspan(md5_block_size)) {
      if (md5_process_block(got.first(md5_block_size), ctx) != 0) return -1;
    }
    if (static_cast<std::size_t>(n) < plain_piece) {
      if (md5_process_bytes(got, ctx) != 0) return -1;
      break;
    }
  }
  return md5_finish_ctx(ctx, digest) == 0 ? 0 : -1;
}

}  // namespace

int identify_file(const plat_file& f, const crypt_key* key, ident_text& ident) {
  tag_block tag{};
  md5_digest digest;
  std::uint8_t size_byte;
  bool opened = false;
  if (read_tag_header(f, &tag, key, &opened) == 0) {
    if (!key) return -20;
    // A tag that does not open names no content key; taking zeros for one
    // would identify content of whoever made the file.
    if (!opened) return -9;
    size_byte = static_cast<std::uint8_t>(load_be32(tag.data() + tag_filesize_offset));
    chunk_reader in(f);
    std::uint64_t size = 0;
    int rc = content_digest(in, tag_file_key(tag), digest, size);
    if (rc < 0) return rc;
  } else {
    std::int64_t size = plat_size(f);
    if (size < 0 || plat_seek(f, 0, plat_whence::start) != 0) return -1;
    size_byte = static_cast<std::uint8_t>(size);
    if (plain_digest(f, digest) != 0) return -1;
  }
  ident = format_ident("F0", digest, size_byte);
  return 0;
}

}  // namespace vz
