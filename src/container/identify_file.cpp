// File identifiers: MD5 of the plain content and the low byte of its size.
#include <new>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// Plain files are read in large pieces: MD5 does not depend on how the bytes
// are split, and fewer reads keep pace with a plain md5sum.
constexpr std::size_t plain_piece = 32 * md5_block_size;

status plain_digest(const plat_file& f, md5_digest& digest, progress_meter* meter) {
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[plain_piece]);
  if (!buf) return status::no_memory;
  md5_ctx ctx;
  if (md5_init_ctx(ctx) != 0) return status::digest_failed;
  std::uint64_t done = 0;
  for (;;) {
    std::int64_t n = plat_read_full(f, {buf.get(), plain_piece});
    if (n < 0) return status::read_failed;
    done += static_cast<std::uint64_t>(n);
    if (meter && !meter->at(done)) return status::stopped;
    std::span<const std::uint8_t> got(buf.get(), static_cast<std::size_t>(n));
    for (; got.size() >= md5_block_size; got = got.subspan(md5_block_size)) {
      if (md5_process_block(got.first(md5_block_size), ctx) != 0) return status::digest_failed;
    }
    if (static_cast<std::size_t>(n) < plain_piece) {
      if (md5_process_bytes(got, ctx) != 0) return status::digest_failed;
      break;
    }
  }
  return md5_finish_ctx(ctx, digest) == 0 ? status::ok : status::digest_failed;
}

}  // namespace

status identify_file(const plat_file& f, const crypt_key* key, ident_text& ident,
                     progress_meter* meter) {
  tag_block tag{};
  md5_digest digest;
  std::uint8_t size_byte;
  bool opened = false;
  if (read_tag_header(f, &tag, key, &opened) == 0) {
    if (!key) return status::no_header_key;
    // A tag that does not open names no content key; taking zeros for one
    // would identify content of whoever made the file.
    if (!opened) return status::chunk_undecryptable;
    size_byte = static_cast<std::uint8_t>(load_be32(tag.data() + tag_filesize_offset));
    chunk_reader in(f, meter);
    std::uint64_t size = 0;
    status rc = content_digest(in, tag_file_key(tag), digest, size);
    if (rc != status::ok) return rc;
  } else {
    std::int64_t size = plat_size(f);
    if (size < 0 || plat_seek(f, 0, plat_whence::start) != 0) return status::read_failed;
    size_byte = static_cast<std::uint8_t>(size);
    status rc = plain_digest(f, digest, meter);
    if (rc != status::ok) return rc;
  }
  ident = format_ident("F0", digest, size_byte);
  return status::ok;
}

}  // namespace vz
