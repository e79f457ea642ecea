// File and device identifiers for the exports.
#include <algorithm>
#include <cstring>

#include "container.hpp"
#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// The identify exports are not told the caller's buffer size: they write
// the 36 characters and the terminator.
void put_ident(const ident_text& ident, char* out) {
  std::copy_n(ident.begin(), ident_length + 1, out);
}

}  // namespace

status container_file_identify(const char* path, char* ident_out,
                               const container_progress* progress) {
  const forget_keys_on_return forget;
  const crypt_key* key = crypt_ready();
  plat_file f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return status::open_failed;
  // A writer holds the document exclusively while it rewrites it.
  if (take_read_lock(f) != status::ok) return status::busy;
  ident_text ident{};
  progress_meter meter(progress, progress ? plat_size(f) : 0, 1);
  status rc = identify_file(f, key, ident, &meter);
  if (rc != status::ok) return meter.stopped() ? status::stopped : rc;
  meter.finish();
  put_ident(ident, ident_out);
  return status::ok;
}

status container_examine(const plat_file& f, char* ident_out, bool& is_container,
                         file_record& record_out) {
  const forget_keys_on_return forget;
  is_container = false;
  const crypt_key* key = crypt_ready();
  if (take_read_lock(f) != status::ok) return status::busy;
  tag_block tag{};
  bool opened = false;
  if (read_tag_header(f, &tag, key, &opened) != header_ok) {
    // Plain: identified from its first byte, as identify does.
    ident_text ident{};
    status rc = identify_file(f, key, ident);
    if (rc != status::ok) return rc;
    put_ident(ident, ident_out);
    return status::ok;
  }
  is_container = true;
  if (!key) return status::no_header_key;
  if (!opened) return status::chunk_undecryptable;
  // One pass gives both: the digest names the content (the identifier) and
  // checks it against the tag (the record).
  chunk_reader in(f);
  md5_digest digest;
  std::uint64_t size = 0;
  status rc = content_digest(in, tag_file_key(tag), digest, size);
  if (rc != status::ok) return rc;
  rc = check_content(tag, digest, size);
  if (rc != status::ok) return rc;
  const std::uint32_t filesize = load_be32(tag.data() + tag_filesize_offset);
  put_ident(format_ident("F0", digest, static_cast<std::uint8_t>(filesize)), ident_out);
  std::memcpy(&record_out, tag.data(), sizeof record_out);
  record_out.filesize = filesize;
  return status::ok;
}

void container_device_identify(std::string_view device, char* ident_out) {
  md5_digest digest;
  alg_md5_buffer({reinterpret_cast<const std::uint8_t*>(device.data()), device.size()}, digest);
  // The last two digits are the length of the text before them (34) modulo
  // 255, so every device identifier ends in "22".
  constexpr std::uint8_t tail = (2 + 2 * md5_digest_size) % 255;
  put_ident(format_ident("D0", digest, tail), ident_out);
}

}  // namespace vz
