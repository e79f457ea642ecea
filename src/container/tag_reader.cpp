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

// Opens a container for reading, its tag in tag_out and the file at its
// first chunk. 0, or the reader's code.
int open_container(const char* path, const crypt_key& key, plat_file& f, tag_block& tag_out) {
  f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return -1;
  // A writer holds the document exclusively while it rewrites it.
  if (plat_try_lock(f, plat_lock::shared) == lock_busy) return QVR_ERR_BUSY;
  bool opened = false;
  if (read_tag_header(f, &tag_out, &key, &opened) != 0) return -2;
  if (!opened) return -9;  // another header key, or no tag of ours: no key is guessed
  return 0;
}

// Checks the content from the file's position (its first chunk) against the
// tag; with a sink, the plain content goes to it on the way. 0, -1 (no
// match), -8, -9, or QVR_ERR_WRITE from the sink.
int verify_content(const plat_file& f, const tag_block& tag, progress_meter& meter,
                   const container_sink* sink = nullptr) {
  md5_digest digest;
  std::uint64_t size = 0;
  chunk_reader in(f, &meter);
  int rc = content_digest(in, tag_file_key(tag), digest, size, sink);
  if (rc < 0) return rc;
  return check_content(tag, digest, size);
}

void record_of(const tag_block& tag, file_record& record_out) {
  std::memcpy(&record_out, tag.data(), sizeof record_out);
  record_out.filesize = load_be32(tag.data() + tag_filesize_offset);
}

// The record of a verified container; with a sink, its plain content too,
// streamed in a second pass once the first has verified it, so that the
// sink never gets content of a container that fails.
int read_verified(const char* path, file_record* record_out, const container_sink* sink,
                  const container_progress* progress) {
  const forget_keys_on_return forget;
  const crypt_key* key = crypt_ready();
  if (!key) return QVR_ERR_NO_HEADER_KEY;
  plat_file f;
  tag_block tag{};
  int rc = open_container(path, *key, f, tag);
  if (rc < 0) return rc;
  std::int64_t first_chunk = plat_seek(f, 0, plat_whence::current);
  if (first_chunk < 0) return -1;
  progress_meter meter(progress, progress ? plat_size(f) : 0, sink ? 2 : 1);
  rc = verify_content(f, tag, meter);
  if (rc < 0) return rc;
  if (sink) {
    if (plat_seek(f, first_chunk, plat_whence::start) != first_chunk) return -1;
    meter.pass(1);
    rc = verify_content(f, tag, meter, sink);
    if (rc < 0) return rc;
  }
  f.close();
  if (record_out) record_of(tag, *record_out);
  meter.finish();
  return 0;
}

}  // namespace

int container_readtag(const char* path, file_record& record_out,
                      const container_progress* progress) {
  return read_verified(path, &record_out, nullptr, progress);
}

int container_open(const char* path, const container_sink& sink, file_record* record_out,
                   const container_progress* progress) {
  return read_verified(path, record_out, &sink, progress);
}

}  // namespace vz
