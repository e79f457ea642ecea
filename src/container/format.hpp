// Container format, inside the container layer: an 18-byte header (tag
// length, MD5 of the encrypted tag), the tag block encrypted with the header
// key, then content chunks (2-byte big-endian length and ciphertext) to the
// end of the file. The layers above see only container.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "container.hpp"
#include "contracts/contracts.hpp"
#include "platform/platform.hpp"
#include "vizedururid.h"

namespace vz {

inline constexpr std::size_t tag_header_size = 18;    // length word and digest
inline constexpr std::size_t tag_max = 4096;          // largest encrypted tag
inline constexpr std::size_t tag_block_size = 1208;   // file_record and file_key
inline constexpr std::size_t tag_key_offset = 1200;   // file_key inside the tag
inline constexpr std::size_t chunk_plain_max = 4096;  // the writer's piece size
// Largest length word readers read; a chunk above 4124 (a piece of more
// than chunk_plain_max bytes) is read but does not decrypt into one.
inline constexpr std::size_t chunk_max = 4160;
inline constexpr std::size_t crypt_capacity = 4160;  // ciphertext buffer of every crypt_enc
inline constexpr std::int64_t container_min_size =
    static_cast<std::int64_t>(tag_header_size + tag_block_size);

inline constexpr std::size_t tag_filesize_offset = offsetof(file_record, filesize);
inline constexpr std::size_t tag_ident_offset = offsetof(file_record, ident);

using tag_block = std::array<std::uint8_t, tag_block_size>;

// Drops the calling thread's cached cipher contexts when a container call
// returns, however it returns: content keys do not outlive the call.
struct forget_keys_on_return {
  forget_keys_on_return() = default;
  forget_keys_on_return(const forget_keys_on_return&) = delete;
  forget_keys_on_return& operator=(const forget_keys_on_return&) = delete;
  ~forget_keys_on_return() { crypt_forget(); }
};

// The tag's content key.
crypt_key tag_file_key(const tag_block& tag);
void tag_set_file_key(tag_block& tag, const crypt_key& key);

// ---- Cipher readiness ----
// Prepares the cipher library exactly once per process however many threads
// arrive first, and reads the header key setting (header_key_from_settings)
// until it holds a valid key, which is then kept. Returns the header key, or
// nullptr while the setting is missing or not 16 hexadecimal digits.
const crypt_key* crypt_ready();
// Parses a header key setting: exactly 16 hexadecimal digits (either case).
bool header_key_parse(const char* text, crypt_key& key);
// The key in the file at path (its digits, a line end allowed after them),
// only when the file is the user's own and no one else may read it.
bool header_key_read_file(const char* path, crypt_key& key);
// The header key from the settings: QVR_HEADER_KEY when it is set (and not
// empty), else the file QVR_HEADER_KEY_FILE names. False for none or a
// malformed one.
bool header_key_from_settings(crypt_key& key);
#ifdef VZ_TEST_SEAMS
// Test seam (test build only): makes crypt_ready answer with the key parsed
// from `text` (nullptr or malformed: no key) from now on, the setting no
// longer read. Not to be called
// while container operations run on other threads.
void crypt_ready_set_for_test(const char* text);
#endif

// ---- Header ----
// header_ok when the file starts with a valid header (length at most 4096,
// digest matching); the file position is then at the first chunk.
// header_none otherwise.
// With tag_out, the tag is decrypted into it with `key` (tag_out stays
// zero-filled when key is null or the decryption fails); *decrypted tells
// which, when given.
int read_tag_header(const plat_file& f, tag_block* tag_out, const crypt_key* key,
                    bool* decrypted = nullptr);
// Encrypts the tag with the header key into out (capacity tag_header_size +
// tag_max): the 18-byte header, then the ciphertext. Returns the number of
// bytes, or a negative crypt_enc result.
std::int64_t seal_tag_header(const tag_block& tag, const crypt_key& key,
                             std::span<std::uint8_t, tag_header_size + tag_max> out);

// ---- Progress ----
// A long call's progress in passes over one file of `unit` bytes: pass i
// counts from i * unit to (i + 1) * unit, the call to passes * unit. Costs a
// test of a pointer without a callback.
class progress_meter {
 public:
  progress_meter(const container_progress* cb, std::int64_t unit, unsigned passes)
      : cb_(cb && *cb ? cb : nullptr),
        unit_(unit > 0 ? static_cast<std::uint64_t>(unit) : 0),
        total_(unit_ * passes) {}
  void pass(unsigned i) { base_ = unit_ * i; }
  // done of this pass's unit bytes. False once the callback asked to stop.
  bool at(std::uint64_t done) {
    if (cb_ && !(*cb_)(base_ + std::min(done, unit_), total_)) stopped_ = true;
    return !stopped_;
  }
  // done of length bytes of this pass, scaled to its unit.
  bool at(std::uint64_t done, std::uint64_t length) {
    if (cb_ && length > 0)
      return at(static_cast<std::uint64_t>(static_cast<double>(done) / static_cast<double>(length) *
                                           static_cast<double>(unit_)));
    return !stopped_;
  }
  void finish() {
    if (cb_) (*cb_)(total_, total_);
  }
  // Whether the callback asked to stop: a failure that follows is the stop.
  bool stopped() const { return stopped_; }

 private:
  const container_progress* cb_;
  std::uint64_t unit_;
  std::uint64_t total_;
  std::uint64_t base_ = 0;
  bool stopped_ = false;
};

// ---- Chunks ----
// Buffered reader over an open file from its current position, so that a
// chunk costs no system call of its own. Allocation failure shows as ok()
// false. With a meter, each buffer read reports the file offset reached; a
// meter asked to stop ends the reading as a read error does.
class chunk_reader {
 public:
  explicit chunk_reader(const plat_file& f, progress_meter* meter = nullptr);
  bool ok() const { return buf_ != nullptr; }
  // Up to out.size() bytes; fewer only at the end of the file or on a read
  // error (then error() is true).
  std::size_t read(std::span<std::uint8_t> out);
  bool error() const { return error_; }
  // The size of the file read, or -1.
  std::int64_t file_size() const { return plat_size(f_); }

 private:
  static constexpr std::size_t capacity = 64 * 1024;
  const plat_file& f_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool error_ = false;
  progress_meter* meter_;
  std::uint64_t offset_ = 0;  // of the file, after the bytes read so far
};

// Results of the chunk calls besides a length (the format's own, never an
// export's: callers turn them into a status).
inline constexpr int chunk_cut = -1;       // the file ends inside the chunk, or a write failed
inline constexpr int chunk_too_long = -3;  // longer than the buffer, or than 16 bits
// Header check results.
inline constexpr int header_ok = 0;
inline constexpr int header_none = -1;  // no header of ours

// Reads the next chunk into buffer (max = buffer.size()). Returns its length,
// 0 at the end (a zero length word or the end of the file), chunk_too_long
// when the length exceeds max, chunk_cut when the file ends inside the chunk.
int read_chunk(chunk_reader& in, std::span<std::uint8_t> buffer);

// Buffered writer to an open file; every failure is kept and reported.
class chunk_writer {
 public:
  explicit chunk_writer(const plat_file& f);
  bool ok() const { return buf_ != nullptr && !failed_; }
  // 0, or chunk_cut once any write has failed.
  int write(std::span<const std::uint8_t> data);
  int flush();

 private:
  static constexpr std::size_t capacity = 256 * 1024;
  // Written bytes are handed to the device in windows of this size while the
  // rest is still being computed, so the final flush waits for little.
  static constexpr std::uint64_t writeback_window = 8u << 20;
  void written(std::size_t n);

  const plat_file& f_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;      // bytes written so far
  std::uint64_t handed_off_ = 0;  // bytes given to plat_start_writeback
  bool failed_ = false;
};

// Writes one chunk: the length as 2 big-endian bytes, then data. Returns the
// length, chunk_too_long (nothing written) when it does not fit in 16 bits,
// chunk_cut when a write failed.
int write_chunk(chunk_writer& out, std::span<const std::uint8_t> data);

// ---- MD5 beside the call ----
// MD5 of a stream fed in pieces. Streams of at least threaded_min bytes are
// hashed on one worker thread of the call while the caller decrypts,
// encrypts and writes: the pieces gather into blocks of block_size, the
// worker hashes one while the next fills. The worker starts in the
// constructor and is joined by finish() or the destructor, so it never
// outlives the call. Shorter streams, or when no thread or buffer can be
// had, are hashed on the caller's thread as they come. A ring of blocks
// lets the worker go from one block to the next without waiting to be woken.
class md5_pipe {
 public:
  static constexpr std::size_t block_size = 256 * 1024;
  static constexpr std::size_t blocks = 4;
  static constexpr std::uint64_t threaded_min = 1u << 20;

  explicit md5_pipe(std::uint64_t expected_size);
  ~md5_pipe();
  md5_pipe(const md5_pipe&) = delete;
  md5_pipe& operator=(const md5_pipe&) = delete;

  // 0, or -1 once MD5 failed (on either thread).
  int add(std::span<const std::uint8_t> piece);
  // The digest of everything added, the worker joined first: 0 or -1.
  int finish(md5_digest& digest);
  bool threaded() const { return worker_ != nullptr; }

 private:
  struct worker;
  int hand_off(bool all);
  void stop();

  md5_ctx ctx_;
  bool failed_ = false;  // caller's view; the worker's failure joins it at hand-off
  std::unique_ptr<std::uint8_t[]> blocks_;
  std::uint64_t handed_ = 0;  // blocks handed to the worker; the next fills slot handed_ % blocks
  std::size_t used_ = 0;      // bytes of the block being filled
  std::unique_ptr<worker> worker_;
};

// ---- Content and identifiers ----
// MD5 and size of a container's plain content, from the reader's position:
// each chunk decrypted with file_key. ok, chunk_unreadable,
// chunk_undecryptable, or digest_failed / no_memory when MD5 or the reader
// could not be had. With a sink, each piece of plain content goes to it as
// well (a negative answer of the sink: write_failed).
// The authentication tags of a container's chunks, recorded by a first pass
// over it and checked by the next, so that the second streams only chunks
// the first verified (16 bytes a chunk).
struct chunk_tags {
  std::vector<std::array<std::uint8_t, 16>> tags;
  bool checking = false;  // false: record; true: compare
};
status content_digest(chunk_reader& in, const crypt_key& file_key, md5_digest& digest,
                      std::uint64_t& size, const container_sink* sink = nullptr,
                      chunk_tags* tags = nullptr);
// Whether plain content of this digest and size is what the tag names: its
// identifier (all 40 bytes) and its filesize: ok or content_mismatch.
status check_content(const tag_block& tag, const md5_digest& digest, std::uint64_t size);

inline constexpr std::size_t ident_size = 40;  // buffer; 36 characters and NULs
inline constexpr std::size_t ident_length = 36;
static_assert(ident_length + 1 == QVR_IDENT_SIZE);
using ident_text = std::array<char, ident_size>;
// "<prefix>", 32 lowercase hex digits of digest, 2 of last: zero-filled.
ident_text format_ident(const char (&prefix)[3], const md5_digest& digest, std::uint8_t last);

// The file identifier of an open file: of its content when it is a container
// whose tag opens with key, else of its bytes as a plain file. ok,
// read_failed, content_digest's causes (chunk_undecryptable also for a tag
// that does not open: no key is ever guessed), or no_header_key for a
// container when key is null.
status identify_file(const plat_file& f, const crypt_key* key, ident_text& ident,
                     progress_meter* meter = nullptr);

// ---- The document's lock ----
// Readers hold the document shared while they read it, the tag writer
// exclusively for its whole call. A writer that finds readers in waits for
// them up to QVR_LOCK_WAIT, announced meanwhile (plat_announce_writer): a
// reader that comes while one is announced stays out (busy, as while a
// writer holds the lock), so the readers already in leave a gap even when
// their reads overlap. Of two writers waiting one is announced; the other
// polls within its own bound and announces once the first has the lock.

// The reader's side: ok, or busy when a writer holds the lock or waits
// for it. A file system without locks lets every reader in.
status take_read_lock(const plat_file& f);

#ifdef VZ_TEST_SEAMS
// Test seam (test build only): called with the document's path by the tag
// writer just before it checks the document and copies the new content back,
// so a test can change the document at that moment. nullptr removes it.
void writetag_before_copy_back_for_test(void (*hook)(const char* path));
// Called after the copy-back and its flush, before the writer checks what
// landed.
void writetag_after_copy_back_for_test(void (*hook)(const char* path));
// Called each time the tag writer finds the document's lock held by another,
// once it has announced itself (where it could).
void writetag_lock_busy_for_test(void (*hook)(const char* path));
// Called by container_open between its verifying and its streaming pass.
void open_between_passes_for_test(void (*hook)(const char* path));
#endif

}  // namespace vz
