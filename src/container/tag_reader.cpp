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
// first chunk.
status open_container(const char* path, const crypt_key& key, plat_file& f, tag_block& tag_out) {
  f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return status::open_failed;
  // A writer holds the document exclusively while it rewrites it.
  if (plat_try_lock(f, plat_lock::shared) == lock_busy) return status::busy;
  bool opened = false;
  if (read_tag_header(f, &tag_out, &key, &opened) != 0) return status::not_container;
  // Another header key, or no tag of ours: no key is guessed.
  if (!opened) return status::chunk_undecryptable;
  return status::ok;
}

// Checks the content from the file's position (its first chunk) against the
// tag; with a sink, the plain content goes to it on the way: ok,
// content_mismatch, or content_digest's causes.
status verify_content(const plat_file& f, const tag_block& tag, progress_meter& meter,
                      const container_sink* sink = nullptr) {
  md5_digest digest;
  std::uint64_t size = 0;
  chunk_reader in(f, &meter);
  status rc = content_digest(in, tag_file_key(tag), digest, size, sink);
  if (rc != status::ok) return rc;
  return check_content(tag, digest, size);
}

void record_of(const tag_block& tag, file_record& record_out) {
  std::memcpy(&record_out, tag.data(), sizeof record_out);
  record_out.filesize = load_be32(tag.data() + tag_filesize_offset);
}

// The record of a verified container; with a sink, its plain content too,
// streamed in a second pass once the first has verified it, so that the
// sink never gets content of a container that fails.
status read_verified(const char* path, file_record* record_out, const container_sink* sink,
                     const container_progress* progress) {
  const forget_keys_on_return forget;
  const crypt_key* key = crypt_ready();
  if (!key) return status::no_header_key;
  plat_file f;
  tag_block tag{};
  status rc = open_container(path, *key, f, tag);
  if (rc != status::ok) return rc;
  std::int64_t first_chunk = plat_seek(f, 0, plat_whence::current);
  if (first_chunk < 0) return status::open_failed;
  progress_meter meter(progress, progress ? plat_size(f) : 0, sink ? 2 : 1);
  rc = verify_content(f, tag, meter);
  if (rc != status::ok) return meter.stopped() ? status::stopped : rc;
  if (sink) {
    if (plat_seek(f, first_chunk, plat_whence::start) != first_chunk) return status::open_failed;
    meter.pass(1);
    rc = verify_content(f, tag, meter, sink);
    if (rc != status::ok) return meter.stopped() ? status::stopped : rc;
  }
  f.close();
  if (record_out) record_of(tag, *record_out);
  meter.finish();
  return status::ok;
}

}  // namespace

status container_readtag(const char* path, file_record& record_out,
                         const container_progress* progress) {
  return read_verified(path, &record_out, nullptr, progress);
}

status container_open(const char* path, const container_sink& sink, file_record* record_out,
                      const container_progress* progress) {
  return read_verified(path, record_out, &sink, progress);
}

}  // namespace vz
