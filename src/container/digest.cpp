// The content digest of a container and the identifier text.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {
// Computes the MD5 and size of a container's plain content and compares them with what its tag
// names. content_digest decrypts chunk by chunk and feeds each piece to an md5_pipe, which hashes
// it at once or, for larger files, copies it into a ring of blocks that one worker thread hashes
// in order. finish() comes after the last add() and joins the worker before it closes the digest.
bool hash(std::span<const std::uint8_t> data, md5_ctx& ctx) {
  return !plat_fault_hit(plat_fault::digest) && md5_process_bytes(data, ctx) == 0;
}
}  // namespace

// The hand-off: the caller counts the blocks it handed, the worker those it
// hashed; a slot is filled again only once the worker is past it.
struct md5_pipe::worker {
  // Guards the counters, lengths and flags. The block bytes and ctx_ are used without it: the
  // counters decide which thread may touch a slot, and ctx_ is the worker's until the join.
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t handed = 0;
  std::uint64_t hashed = 0;
  std::array<std::size_t, blocks> length{};
  bool quit = false;
  bool failed = false;
  std::thread thread;
};

md5_pipe::md5_pipe(std::uint64_t expected_size) {
  if (md5_init_ctx(ctx_) != 0) {
    failed_ = true;
    return;
  }
  if (expected_size < threaded_min) return;
  blocks_.reset(new (std::nothrow) std::uint8_t[blocks * block_size]);
  worker_.reset(new (std::nothrow) worker);
  // Both or neither: a null worker_ is what sends add() and finish() down the unthreaded path.
  if (!blocks_ || !worker_) {
    blocks_.reset();
    worker_.reset();
    return;
  }
  try {
    worker_->thread = std::thread([this, w = worker_.get()] {
      std::unique_lock lock(w->m);
      for (;;) {
        w->cv.wait(lock, [w] { return w->hashed < w->handed || w->quit; });
        // Reached with nothing pending only on quit, so blocks already handed are still hashed
        // before the thread ends.
        if (w->hashed == w->handed) return;
        const std::size_t slot = static_cast<std::size_t>(w->hashed % blocks);
        const std::span<const std::uint8_t> data(blocks_.get() + slot * block_size,
                                                 w->length[slot]);
        // Hashing runs unlocked so that the caller can fill other slots meanwhile; this one stays
        // reserved until hashed moves on.
        lock.unlock();
        const bool ok = hash(data, ctx_);
        lock.lock();
        if (!ok) w->failed = true;
        // Counted after a failure too, or hand_off would wait forever.
        ++w->hashed;
        w->cv.notify_all();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the caller hashes.
    worker_.reset();
    blocks_.reset();
  }
}

md5_pipe::~md5_pipe() { stop(); }

// Harmless to repeat: finish() calls it and the destructor again. The join must come before
// blocks_ and ctx_ go away, since the thread uses both.
void md5_pipe::stop() {
  if (!worker_) return;
  {
    std::lock_guard lock(worker_->m);
    worker_->quit = true;
  }
  worker_->cv.notify_all();
  worker_->thread.join();
  worker_.reset();
}

// Hands the block being filled (when it holds bytes) and waits until the
// next slot is free; `all`: until every block is hashed.
int md5_pipe::hand_off(bool all) {
  worker& w = *worker_;
  std::unique_lock lock(w.m);
  if (used_ > 0 && !w.failed) {
    w.length[static_cast<std::size_t>(handed_ % blocks)] = used_;
    w.handed = ++handed_;
    used_ = 0;
    w.cv.notify_all();
  }
  // With 4 blocks, room is 3: after the fourth is handed and none hashed, 4 - 0 exceeds 3, so the
  // caller waits until slot 0, the next to fill, is free.
  const std::uint64_t room = all ? 0 : blocks - 1;
  w.cv.wait(lock, [&w, room] { return w.handed - w.hashed <= room; });
  if (w.failed) failed_ = true;
  return failed_ ? -1 : 0;
}

int md5_pipe::add(std::span<const std::uint8_t> piece) {
  if (failed_) return -1;
  if (!worker_) {
    if (!hash(piece, ctx_)) failed_ = true;
    return failed_ ? -1 : 0;
  }
  while (!piece.empty()) {
    const std::size_t take = std::min(block_size - used_, piece.size());
    const std::size_t slot = static_cast<std::size_t>(handed_ % blocks);
    // Copied, so the caller may reuse its buffer as soon as add() returns.
    std::memcpy(blocks_.get() + slot * block_size + used_, piece.data(), take);
    used_ += take;
    piece = piece.subspan(take);
    if (used_ == block_size && hand_off(false) != 0) return -1;
  }
  return 0;
}

int md5_pipe::finish(md5_digest& digest) {
  if (worker_) {
    hand_off(true);  // the last, partial block, and every block hashed
    stop();
  }
  // Also catches a failure of the last hand_off, whose result is not looked at above.
  if (failed_) return -1;
  return md5_finish_ctx(ctx_, digest) == 0 ? 0 : -1;
}

status content_digest(chunk_reader& in, const crypt_key& file_key, md5_digest& digest,
                      std::uint64_t& size, const container_sink* sink, chunk_tags* tags) {
  size = 0;
  if (!in.ok()) return status::no_memory;
  // An unknown size (-1) becomes 0, which selects hashing on this thread.
  md5_pipe md5(static_cast<std::uint64_t>(std::max<std::int64_t>(in.file_size(), 0)));
  std::array<std::uint8_t, chunk_max> sealed;
  std::array<std::uint8_t, chunk_plain_max> plain;
  std::size_t chunks = 0;
  for (;;) {
    int n = read_chunk(in, sealed);
    if (n < 0) return status::chunk_unreadable;
    if (n == 0) break;
    if (tags) {
      // The cipher's tag closes every sealed chunk.
      std::array<std::uint8_t, 16> tag;
      // Keeps the subtraction below from pointing before the start of sealed.
      if (static_cast<std::size_t>(n) < tag.size()) return status::chunk_undecryptable;
      std::memcpy(tag.data(), sealed.data() + n - tag.size(), tag.size());
      if (tags->checking) {
        // A chunk that is not the one verified before: none of it goes out.
        if (chunks >= tags->tags.size() || tags->tags[chunks] != tag)
          return status::content_mismatch;
      } else {
        try {
          tags->tags.push_back(tag);
        } catch (const std::bad_alloc&) {
          return status::no_memory;
        }
      }
      ++chunks;
    }
    // Goes in as the room in plain; afterwards it is the size of the decrypted piece.
    std::size_t length = plain.size();
    if (crypt_dec(std::span(sealed).first(static_cast<std::size_t>(n)), plain, length, file_key) <
        0)
      return status::chunk_undecryptable;
    std::span<const std::uint8_t> piece(plain.data(), length);
    size += length;
    if (md5.add(piece) != 0) return status::digest_failed;
    if (sink && (*sink)(piece) < 0) return status::write_failed;
  }
  // Catches a second pass that ended early, where each chunk seen did match its recorded tag.
  if (tags && tags->checking && chunks != tags->tags.size()) return status::content_mismatch;
  return md5.finish(digest) == 0 ? status::ok : status::digest_failed;
}

status check_content(const tag_block& tag, const md5_digest& digest, std::uint64_t size) {
  const std::uint32_t filesize = load_be32(tag.data() + tag_filesize_offset);
  // The identifier ends in the low byte of the size: 4660 is 0x1234, so its last two digits are
  // 34.
  const ident_text ident = format_ident("F0", digest, static_cast<std::uint8_t>(filesize));
  const bool same_ident = std::equal(ident.begin(), ident.end(),
                                     reinterpret_cast<const char*>(tag.data() + tag_ident_offset));
  // size has 64 bits and filesize 32, so content of 2^32 + 5 bytes does not pass for a filesize of
  // 5.
  return same_ident && size == filesize ? status::ok : status::content_mismatch;
}

ident_text format_ident(const char (&prefix)[3], const md5_digest& digest, std::uint8_t last) {
  ident_text out{};
  out[0] = prefix[0];
  out[1] = prefix[1];
  hex_encode(digest, out.data() + 2);
  // Lands at offset 2 + 32 = 34 and fills 34 and 35; the four bytes after it stay NUL, which
  // check_content compares as well.
  hex_encode({&last, 1}, out.data() + 2 + 2 * digest.size());
  return out;
}

}  // namespace vz
