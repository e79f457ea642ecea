// Platform layer: the global heap, the environment and the file calls. The
// only place (with process.hpp) that knows POSIX; a Win32 layer replaces the
// .cpp files behind these declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vz {

// ---- Heap: memory that may cross the boundary (malloc/free on POSIX). ----
void* plat_alloc(std::size_t size);  // nullptr on failure
void plat_free(void* p);             // nullptr is fine

// ---- Environment, read at the time of the call. ----
const char* plat_getenv(const char* name);

// ---- Files ----
// Open modes. Files are always binary; created files get `mode` bits.
enum open_flags : unsigned {
  open_read = 1u << 0,
  open_write = 1u << 1,
  open_create = 1u << 2,
  open_truncate = 1u << 3,
  open_exclusive = 1u << 4,
  // Only a regular file: a FIFO or device is refused (it could block the
  // open or never end), without waiting on it.
  open_regular = 1u << 5,
};

// Owns a descriptor; closes it on destruction.
class plat_file {
 public:
  plat_file() = default;
  explicit plat_file(int fd) : fd_(fd) {}
  ~plat_file() { close(); }
  plat_file(plat_file&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  plat_file& operator=(plat_file&& o) noexcept;
  plat_file(const plat_file&) = delete;
  plat_file& operator=(const plat_file&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes now; returns 0, or -1 when the close reported an error.
  int close();

 private:
  int fd_ = -1;
};

// Opens path; the result is closed (is_open() false) on failure.
plat_file plat_open(const char* path, unsigned flags, unsigned mode = 0600);

// One read; returns the bytes read, 0 at end of file, -1 on error. Retries
// interrupted calls.
std::int64_t plat_read(const plat_file& f, std::span<std::uint8_t> buf);
// Reads until buf is full or end of file; returns the bytes read or -1.
std::int64_t plat_read_full(const plat_file& f, std::span<std::uint8_t> buf);
// Writes all of data (retrying short writes); 0 on success, -1 on failure.
int plat_write_all(const plat_file& f, std::span<const std::uint8_t> data);
// Copies length bytes from `from` at from_offset to `to` at to_offset inside
// the kernel where it can, else through a buffer. Returns the bytes copied
// (fewer only at the end of `from`) or -1. Counts as a write for the fault
// seam.
std::int64_t plat_copy_range(const plat_file& from, std::uint64_t from_offset, const plat_file& to,
                             std::uint64_t to_offset, std::uint64_t length);
// Flushes the file's data to the storage device; 0 or -1.
int plat_sync(const plat_file& f);
// Reserves `length` bytes of space from offset 0 without changing the file's
// size. 0 reserved, 1 the file system cannot reserve (go on without), -1 it
// failed (no space, for one).
int plat_reserve(const plat_file& f, std::uint64_t length);
// Starts writing [offset, offset + length) back to the storage device without
// waiting, so that a later plat_sync has less to wait for. Best effort.
void plat_start_writeback(const plat_file& f, std::uint64_t offset, std::uint64_t length);
// Repositions; returns the new offset or -1.
std::int64_t plat_seek(const plat_file& f, std::int64_t offset, int whence_set0_cur1_end2);
// Size from the file system; -1 on error.
std::int64_t plat_size(const plat_file& f);
// Sets the file's length; 0 or -1.
int plat_truncate(const plat_file& f, std::uint64_t length);
// The permission bits of an open file, or -1.
int plat_mode(const plat_file& f);
// Sets the permission bits of an open file; 0 or -1.
int plat_chmod(const plat_file& f, unsigned mode);

int plat_remove(const char* path);                  // 0, or -1 (also when absent)
int plat_rename(const char* from, const char* to);  // replaces `to`; 0 or -1
bool plat_exists(const char* path);
bool plat_access_rw(const char* path);  // exists, readable and writable
// Flushes a directory entry change (after rename) to disk; best effort.
void plat_sync_dir(const std::string& file_path);
int plat_process_id();
// Longest path the system accepts.
std::size_t plat_path_max();

// Writes `data` to "<path>" through a temporary file in the same directory,
// flushed and renamed into place, with the given mode (also when the file
// existed with other rights). On failure nothing is left behind. 0 or -1.
int plat_write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                           unsigned mode);

// ---- Fault injection for tests ----
// Makes the Nth call (1-based, counted from this call) of one kind fail.
// 0 disables. Counting is process-wide; tests set and clear it around a call.
enum class plat_fault { write, sync, reserve };
void plat_fault_set(plat_fault kind, int nth);
void plat_fault_clear();

}  // namespace vz
