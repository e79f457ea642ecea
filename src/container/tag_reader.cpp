// The tag reader: a container's record, after its content was checked
// against the identifier in its tag; and the plain content of a verified
// container.
#include <algorithm>
#include <cstring>

#include "container.hpp"
#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// Checks the content from the file's position (its first chunk) against the
// tag; with a sink, the plain content goes to it on the way. 0, -1 (no
// match), -8, -9, or QVR_ERR_WRITE from the sink.
int check_content(const plat_file& f, const tag_block& tag, progress_meter& meter,
                  const container_sink* sink = nullptr) {
  md5_digest digest;
  chunk_reader in(f, &meter);
  int rc = content_digest(in, tag_file_key(tag), digest, sink);
  if (rc < 0) return rc;
  std::uint32_t filesize = load_be32(tag.data() + tag_filesize_offset);
  ident_text ident = format_ident("F0", digest, static_cast<std::uint8_t>(filesize));
  return std::equal(ident.begin(), ident.end(),
                    reinterpret_cast<const char*>(tag.data() + tag_ident_offset))
             ? 0
             : -1;
}

void record_of(const tag_block& tag, file_record& record_out) {
  std::memcpy(&record_out, tag.data(), sizeof record_out);
  record_out.filesize = load_be32(tag.data() + tag_filesize_offset);
}

}  // namespace

int container_readtag(const char* path, file_record& record_out,
                      const container_progress* progress) {
  const forget_keys_on_return forget;
  const crypt_key* key = crypt_ready();
  if (!key) return QVR_ERR_NO_HEADER_KEY;
  plat_file f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return -1;

  tag_block tag{};
  if (read_tag_header(f, &tag, key) != 0) return -2;
  progress_meter meter(progress, progress ? plat_size(f) : 0, 1);
  int rc = check_content(f, tag, meter);
  if (rc < 0) return rc;
  f.close();
  record_of(tag, record_out);
  meter.finish();
  return 0;
}

int container_open(const char* path, const container_sink& sink, file_record* record_out,
                   const container_progress* progress) {
  const forget_keys_on_return forget;
  const crypt_key* key = crypt_ready();
  if (!key) return QVR_ERR_NO_HEADER_KEY;
  plat_file f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return -1;

  tag_block tag{};
  if (read_tag_header(f, &tag, key) != 0) return -2;
  std::int64_t first_chunk = plat_seek(f, 0, plat_whence::current);
  if (first_chunk < 0) return -1;
  // Verified before a byte is handed out, then checked again while
  // streaming: the sink must not get content of a container that fails.
  progress_meter meter(progress, progress ? plat_size(f) : 0, 2);
  int rc = check_content(f, tag, meter);
  if (rc < 0) return rc;
  if (plat_seek(f, first_chunk, plat_whence::start) != first_chunk) return -1;
  meter.pass(1);
  rc = check_content(f, tag, meter, &sink);
  if (rc < 0) return rc;
  if (record_out) record_of(tag, *record_out);
  meter.finish();
  return 0;
}

}  // namespace vz
