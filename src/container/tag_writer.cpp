// The tag writer: wraps a plain document into a container, re-keys one, or
// unwraps one back into its plain document, through a temporary file that
// is then copied over the document.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>

#include "container.hpp"
#include "contracts/contracts.hpp"
#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

constexpr std::uint64_t copy_writeback_window = 8u << 20;

#ifdef VZ_TEST_SEAMS
void (*before_copy_back_hook)(const char* path) = nullptr;
void (*after_copy_back_hook)(const char* path) = nullptr;
void (*lock_busy_hook)(const char* path) = nullptr;
#endif

// Seconds in a decimal variable: its value, or fallback when unset, empty
// or not a number (very large values are capped; no wait is that long).
long long seconds_of(const char* name, long long fallback) {
  const char* v = plat_getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  long long s = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    if (s < 1000000000) s = s * 10 + (*p - '0');
  }
  return s;
}

// How long the writer waits for readers to let go of the document:
// QVR_LOCK_WAIT seconds (default 3), never longer than QVR_TIMEOUT (the
// channel's reply limit, 0 there meaning none).
std::chrono::milliseconds lock_wait() {
  long long wait = seconds_of("QVR_LOCK_WAIT", 3);
  long long limit = seconds_of("QVR_TIMEOUT", 120);
  if (limit > 0) wait = std::min(wait, limit);
  return std::chrono::seconds(wait);
}

// The writer's announcement, withdrawn when the wait ends either way; once
// the writer holds the lock, a second writer may announce itself.
class announcement {
 public:
  explicit announcement(const plat_file& doc) : doc_(doc) {}
  ~announcement() {
    if (made_) (void)plat_announce_writer(doc_, false);
  }
  announcement(const announcement&) = delete;
  announcement& operator=(const announcement&) = delete;
  // Announces unless already done. Busy while another writer is announced;
  // a file system that cannot leaves the writer to wait as before.
  void make() {
    if (made_ || cannot_) return;
    const int rc = plat_announce_writer(doc_, true);
    made_ = rc == lock_taken;
    cannot_ = rc < 0;
  }

 private:
  const plat_file& doc_;
  bool made_ = false;
  bool cannot_ = false;
};

// The exclusive lock, waited for up to lock_wait(), announced meanwhile (see
// take_read_lock): readers that come stay out, so those already in leave a
// gap even when their reads overlap. A lock the file system cannot give is
// no reason to refuse.
bool take_write_lock(const char* path, const plat_file& doc) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait();
  announcement waiting(doc);
  for (;;) {
    if (plat_try_lock(doc, plat_lock::exclusive) != lock_busy) return true;
    waiting.make();
#ifdef VZ_TEST_SEAMS
    if (lock_busy_hook) lock_busy_hook(path);
#else
    (void)path;
#endif
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The temporary file: "<path>.tmp<pid>", created exclusively; where the
// document's name leaves no room for that suffix within the name or path
// limit, the name is cut short before ".tmp<pid>-<6 hex digits>", random so
// that two documents whose names begin alike never meet under one name,
// and tried again when taken (see qvrapi_file_writetag). Removed when it
// goes out of scope unless kept, so that every failure before the
// copy-back leaves nothing behind. Not open when no name fits or none
// could be created.
class temp_file {
 public:
  explicit temp_file(const char* path) {
    const std::string pid = std::to_string(plat_process_id());
    const std::string usual = std::string(path) + ".tmp" + pid;
    // Private at first; the document's own mode follows (see writetag).
    const unsigned flags = open_read | open_write | open_create | open_exclusive;
    if (plat_sibling_path(path, ".tmp" + pid) == usual) {
      if (take(usual)) file = plat_open(path_.get(), flags, plat_access::owner_only);
      return;
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[40];
      std::snprintf(suffix, sizeof suffix, ".tmp%s-%06x", pid.c_str(),
                    static_cast<unsigned>(rd() & 0xffffff));
      const std::string cut = plat_sibling_path(path, suffix);
      if (cut.empty() || !take(cut)) return;
      file = plat_open(path_.get(), flags | open_no_follow, plat_access::owner_only);
      if (file.is_open() || !plat_open_found_existing()) return;
    }
  }
  ~temp_file() {
    if (!file.is_open()) return;  // never created by us: not ours to remove
    file.close();
    if (!keep_) plat_remove(path_.get());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  void keep() { keep_ = true; }
  const char* path() const { return path_.get(); }

  plat_file file;

 private:
  bool take(const std::string& name) {
    path_.reset(new (std::nothrow) char[name.size() + 1]);
    if (!path_) return false;
    std::memcpy(path_.get(), name.c_str(), name.size() + 1);
    return true;
  }
  std::unique_ptr<char[]> path_;
  bool keep_ = false;
};

using sealed_header = std::array<std::uint8_t, tag_header_size + tag_max>;

status seal_chunk(chunk_writer& out, std::span<const std::uint8_t> plain, const crypt_key& key) {
  std::array<std::uint8_t, crypt_capacity> sealed;
  std::size_t length = sealed.size();
  // The cipher fails only when it cannot work at all (no memory).
  if (crypt_enc(plain, sealed, length, key) < 0) return status::cipher_failed;
  return write_chunk(out, std::span(sealed).first(length)) < 0 ? status::write_failed : status::ok;
}

// Plain document: a tag from the caller's record, then the content in pieces
// of 4096 bytes. The identifier is taken from the very bytes that are
// wrapped, in the same pass, so the header is written last, over a
// placeholder of its size (the cipher adds a fixed number of bytes).
status wrap_plain(const plat_file& doc, const plat_file& temp, const file_record& record,
                  const crypt_key& new_key, const crypt_key& header_key, progress_meter& meter) {
  tag_block tag{};
  std::memcpy(tag.data(), &record, sizeof record);
  tag_set_file_key(tag, new_key);
  sealed_header header;
  std::int64_t header_size = seal_tag_header(tag, header_key, header);
  if (header_size < 0) return status::cipher_failed;

  chunk_writer out(temp);
  if (!out.ok()) return status::no_memory;
  header.fill(0);
  if (out.write(std::span(header).first(static_cast<std::size_t>(header_size))) != 0)
    return status::write_failed;

  if (plat_seek(doc, 0, plat_whence::start) != 0) return status::read_failed;
  chunk_reader in(doc, &meter);
  if (!in.ok()) return status::no_memory;
  md5_pipe md5(static_cast<std::uint64_t>(std::max<std::int64_t>(plat_size(doc), 0)));
  std::array<std::uint8_t, chunk_plain_max> piece;
  std::uint64_t size = 0;
  for (;;) {
    std::size_t n = in.read(piece);
    if (in.error()) return status::read_failed;
    if (n == 0) break;
    std::span<const std::uint8_t> got(piece.data(), n);
    if (md5.add(got) != 0) return status::digest_failed;
    size += n;
    status rc = seal_chunk(out, got, new_key);
    if (rc != status::ok) return rc;
  }
  if (size > UINT32_MAX) return status::too_large;  // grew while being read
  if (out.flush() != 0) return status::write_failed;

  md5_digest digest;
  if (md5.finish(digest) != 0) return status::digest_failed;
  ident_text ident = format_ident("F0", digest, static_cast<std::uint8_t>(size));
  store_be32(tag.data() + tag_filesize_offset, static_cast<std::uint32_t>(size));
  std::copy(ident.begin(), ident.end(), tag.begin() + tag_ident_offset);
  std::int64_t final_size = seal_tag_header(tag, header_key, header);
  if (final_size < 0) return status::cipher_failed;
  if (final_size != header_size) return status::write_failed;
  if (plat_seek(temp, 0, plat_whence::start) != 0 ||
      plat_write_all(temp, std::span(header).first(static_cast<std::size_t>(final_size))) != 0)
    return status::write_failed;
  return status::ok;
}

// Container: the same tag with a new content key, every chunk re-encrypted.
// The document's position is at its first chunk. The content is checked
// against the tag in the same pass, as the tag reader checks it: a damaged
// or cut container is refused with the reader's code, not sealed anew.
status rekey(const plat_file& doc, const plat_file& temp, tag_block tag, const crypt_key& new_key,
             const crypt_key& header_key, progress_meter& meter) {
  const tag_block original = tag;
  crypt_key old_key = tag_file_key(tag);
  tag_set_file_key(tag, new_key);
  sealed_header header;
  std::int64_t header_size = seal_tag_header(tag, header_key, header);
  if (header_size < 0) return status::cipher_failed;
  chunk_writer out(temp);
  if (!out.ok()) return status::no_memory;
  if (out.write(std::span(header).first(static_cast<std::size_t>(header_size))) != 0)
    return status::write_failed;

  chunk_reader in(doc, &meter);
  // Each piece is sealed anew as the digest reads it; a failed seal keeps
  // its own cause rather than the sink's. One pointer captured, so the sink
  // fits inside std::function and allocates nothing.
  struct {
    chunk_writer& out;
    const crypt_key& key;
    status rc = status::ok;
  } seal{out, new_key};
  const container_sink reseal = [s = &seal](std::span<const std::uint8_t> piece) {
    s->rc = seal_chunk(s->out, piece, s->key);
    return s->rc == status::ok ? 0 : -1;
  };
  md5_digest digest;
  std::uint64_t size = 0;
  const status rc = content_digest(in, old_key, digest, size, &reseal);
  if (seal.rc != status::ok) return seal.rc;
  if (rc != status::ok) return rc;
  const status same = check_content(original, digest, size);
  if (same != status::ok) return same;
  return out.flush() == 0 ? status::ok : status::write_failed;
}

// Container to plain document: the verified plain content, checked against
// the tag in the same pass as rekey checks it.
status unwrap_content(const plat_file& doc, const plat_file& temp, const tag_block& tag,
                      progress_meter& meter) {
  chunk_writer out(temp);
  if (!out.ok()) return status::no_memory;
  chunk_reader in(doc, &meter);
  const container_sink write = [o = &out](std::span<const std::uint8_t> piece) {
    return o->write(piece) == 0 ? 0 : -1;
  };
  md5_digest digest;
  std::uint64_t size = 0;
  const status rc = content_digest(in, tag_file_key(tag), digest, size, &write);
  if (rc != status::ok) return rc;
  const status same = check_content(tag, digest, size);
  if (same != status::ok) return same;
  return out.flush() == 0 ? status::ok : status::write_failed;
}

// Overwrites the document from its first byte with the temporary file's
// content. A container's new content is never shorter; a plain document
// unwrapped is, and the document is then cut to it (shorten).
status copy_back(const plat_file& from, std::uint64_t size, const plat_file& doc,
                 progress_meter& meter, bool shorten) {
  std::uint64_t done = 0;
  while (done < size) {
    std::uint64_t piece = std::min<std::uint64_t>(size - done, copy_writeback_window);
    std::int64_t n = plat_copy_range(from, done, doc, done, piece);
    if (n <= 0) return status::copy_back_failed;
    // Let the device take the document while the copy goes on.
    plat_start_writeback(doc, done, static_cast<std::uint64_t>(n));
    done += static_cast<std::uint64_t>(n);
    (void)meter.at(done, size);  // a stop asked now waits: the document is half copied
  }
  if (shorten && plat_truncate(doc, size) != 0) return status::copy_back_failed;
  return plat_sync(doc) == 0 ? status::ok : status::copy_back_failed;
}

// The copy-back as it landed: the path still names the document, which holds
// exactly the temporary file's bytes. Another program that wrote without the
// lock during the copy-back or its flush shows here. Both files are fresh in
// the page cache, so the reading costs no device time.
enum class landed { same, replaced, damaged };
landed check_landed(const char* path, const plat_file& temp, std::uint64_t size,
                    const plat_file& doc, const plat_file_state& read) {
  plat_file_state named;
  if (plat_path_state_of(path, named) != 0 || named.volume != read.volume ||
      named.file != read.file)
    return landed::replaced;
  if (plat_size(doc) != static_cast<std::int64_t>(size)) return landed::damaged;
  if (plat_seek(doc, 0, plat_whence::start) != 0 || plat_seek(temp, 0, plat_whence::start) != 0)
    return landed::damaged;
  constexpr std::size_t window = 1u << 16;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[2 * window]);
  if (!buf) return landed::damaged;
  std::span<std::uint8_t> mine(buf.get(), window), theirs(buf.get() + window, window);
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(window, size - done));
    if (plat_read_full(temp, mine.first(n)) != static_cast<std::int64_t>(n) ||
        plat_read_full(doc, theirs.first(n)) != static_cast<std::int64_t>(n) ||
        std::memcmp(mine.data(), theirs.data(), n) != 0)
      return landed::damaged;
    done += n;
  }
  return landed::same;
}

// The document still is the file that was read, as it was read: no one
// replaced, grew, rewrote or touched it meanwhile.
bool unchanged(const char* path, const plat_file& doc, const plat_file_state& read) {
  plat_file_state now, named;
  return plat_file_state_of(doc, now) == 0 && now == read && plat_path_state_of(path, named) == 0 &&
         named.volume == read.volume && named.file == read.file;
}

// What a rewrite makes of the document.
enum class rewrite {
  seal,    // wrap a plain document, or re-key a container
  unwrap,  // a container back into its plain document
};

// The one path of every rewrite in place: lock, build the new content
// beside, check, copy back.
status rewrite_document(const char* path, const file_record* record, rewrite how,
                        const crypt_key& header_key, const container_progress* progress,
                        bool& wrapped) {
  plat_file doc = plat_open(path, open_read | open_write | open_regular);
  if (!doc.is_open()) return status::open_failed;
  // Held for the whole call, so two writers cannot both seal the document
  // (one under a key that would then be lost) and readers never see it half
  // copied. A file system without locks still has the check before the
  // copy-back.
  if (!take_write_lock(path, doc)) return status::busy;
  plat_file_state read_state;
  if (plat_file_state_of(doc, read_state) != 0) return status::read_failed;

  tag_block tag{};
  bool tag_opened = false;
  bool container = read_tag_header(doc, &tag, &header_key, &tag_opened) == 0;
  if (container) {
    // Re-keying a tag that does not open would replace the document's record
    // with zeros; another header key is the usual cause.
    if (!tag_opened) return status::chunk_undecryptable;
  } else if (how == rewrite::unwrap) {
    return status::not_container;
  } else {
    std::int64_t size = plat_size(doc);
    if (size < 0) return status::read_failed;
    if (size > static_cast<std::int64_t>(UINT32_MAX)) return status::too_large;
  }

  // Passes over the document: building the new content, then copying it
  // back.
  progress_meter meter(progress, progress ? plat_size(doc) : 0, 2);

  crypt_key new_key{};
  std::size_t key_length = new_key.size();
  if (crypt_genkey(new_key, key_length) != 0 || key_length != new_key.size()) {
    return status::cipher_failed;
  }

  temp_file temp(path);
  if (!temp.file.is_open()) return status::temp_failed;

  status result = how == rewrite::unwrap ? unwrap_content(doc, temp.file, tag, meter)
                  : container            ? rekey(doc, temp.file, tag, new_key, header_key, meter)
                              : wrap_plain(doc, temp.file, *record, new_key, header_key, meter);
  if (result != status::ok) return meter.stopped() ? status::stopped : result;
  std::int64_t temp_size = plat_size(temp.file);
  if (temp_size < 0 || plat_sync(temp.file) != 0) return status::write_failed;
  // The kept file must survive a crash during the copy-back, and must not
  // be readable by more people than the document it stands in for.
  plat_sync_dir(temp.path());
  if (plat_copy_access(doc, temp.file) != 0) return status::write_failed;
#ifdef VZ_TEST_SEAMS
  if (before_copy_back_hook) before_copy_back_hook(path);
#endif
  // Another program that changed the document while it was read would have
  // its change overwritten by (or mixed into) content made from the old
  // one: the document is left to it.
  if (!unchanged(path, doc, read_state)) return status::changed;
  // A full disk must show before the first byte of the document is
  // overwritten; file systems that cannot reserve go on without.
  if (plat_reserve(doc, static_cast<std::uint64_t>(temp_size)) < 0) return status::write_failed;

  meter.pass(1);
  status rc = copy_back(temp.file, static_cast<std::uint64_t>(temp_size), doc, meter,
                        how == rewrite::unwrap);
  if (rc != status::ok) {
    temp.keep();  // the complete protected content, for the host to move over the document
    return rc;
  }
#ifdef VZ_TEST_SEAMS
  if (after_copy_back_hook) after_copy_back_hook(path);
#endif
  // Only a copy-back seen in place lets the temporary file go. Replaced by
  // another program's save: the path holds its file, ours is kept beside.
  // Written into meanwhile: the document cannot be trusted.
  switch (check_landed(path, temp.file, static_cast<std::uint64_t>(temp_size), doc, read_state)) {
    case landed::same:
      break;
    case landed::replaced:
      temp.keep();
      return status::changed_after_copy;
    case landed::damaged:
      temp.keep();
      return status::copy_back_failed;
  }
  meter.finish();
  wrapped = !container;
  return status::ok;
}

}  // namespace

#ifdef VZ_TEST_SEAMS
void writetag_before_copy_back_for_test(void (*hook)(const char* path)) {
  before_copy_back_hook = hook;
}
void writetag_after_copy_back_for_test(void (*hook)(const char* path)) {
  after_copy_back_hook = hook;
}
void writetag_lock_busy_for_test(void (*hook)(const char* path)) { lock_busy_hook = hook; }
#endif

status container_writetag(const char* path, const file_record& record, bool* wrapped,
                          const container_progress* progress) {
  const forget_keys_on_return forget;
  bool was_plain = false;
  const crypt_key* key = crypt_ready();
  if (!key) return status::no_header_key;
  status rc = rewrite_document(path, &record, rewrite::seal, *key, progress, was_plain);
  if (wrapped) *wrapped = was_plain;
  return rc;
}

status container_unwrap(const char* path, const container_progress* progress) {
  const forget_keys_on_return forget;
  bool was_plain = false;
  const crypt_key* key = crypt_ready();
  if (!key) return status::no_header_key;
  return rewrite_document(path, nullptr, rewrite::unwrap, *key, progress, was_plain);
}

}  // namespace vz
