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

#ifdef VZ_TEST_SEAMS
void (*between_passes_hook)(const char* path) = nullptr;
#endif

// Opens a container for reading, its tag in tag_out and the file at its
// first chunk.
status open_container(const char* path, const crypt_key& key, plat_file& f, tag_block& tag_out) {
  f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return status::open_failed;
  // A writer holds the document exclusively while it rewrites it.
  if (take_read_lock(f) != status::ok) return status::busy;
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
                      const container_sink* sink = nullptr, chunk_tags* tags = nullptr) {
  md5_digest digest;
  std::uint64_t size = 0;
  chunk_reader in(f, &meter);
  status rc = content_digest(in, tag_file_key(tag), digest, size, sink, tags);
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
  // A program that does not take the lock may change the file between the
  // passes: the second streams only chunks whose tags the first recorded.
  chunk_tags tags;
  rc = verify_content(f, tag, meter, nullptr, sink ? &tags : nullptr);
  if (rc != status::ok) return meter.stopped() ? status::stopped : rc;
  if (sink) {
#ifdef VZ_TEST_SEAMS
    if (between_passes_hook) between_passes_hook(path);
#endif
    if (plat_seek(f, first_chunk, plat_whence::start) != first_chunk) return status::open_failed;
    meter.pass(1);
    tags.checking = true;
    rc = verify_content(f, tag, meter, sink, &tags);
    if (rc != status::ok) return meter.stopped() ? status::stopped : rc;
  }
  f.close();
  if (record_out) record_of(tag, *record_out);
  meter.finish();
  return status::ok;
}

}  // namespace

status take_read_lock(const plat_file& f) {
  // Asked before the lock is taken: a reader in would keep the writer out.
  // A writer announced just after the question finds this reader in and
  // waits for it, as for any other.
  if (plat_writer_announced(f) == 1) return status::busy;
  return plat_try_lock(f, plat_lock::shared) == lock_busy ? status::busy : status::ok;
}

#ifdef VZ_TEST_SEAMS
void open_between_passes_for_test(void (*hook)(const char* path)) { between_passes_hook = hook; }
#endif

status container_readtag(const char* path, file_record& record_out,
                         const container_progress* progress) {
  return read_verified(path, &record_out, nullptr, progress);
}

status container_open(const char* path, const container_sink& sink, file_record* record_out,
                      const container_progress* progress) {
  return read_verified(path, record_out, &sink, progress);
}

}  // namespace vz
