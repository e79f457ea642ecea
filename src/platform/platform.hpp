// Platform layer: the global heap, the environment and the file calls. With
// process.hpp the whole interface to the operating system: no type of the
// system crosses it, so src/platform/posix and src/platform/win32 implement
// the same declarations and CMake compiles exactly one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault.hpp"

namespace vz {

// The failure the file calls below return (they succeed with 0, or with a
// count), as the system calls they wrap do.
inline constexpr int plat_error = -1;

// ---- Heap: memory that may cross the boundary (malloc/free on POSIX; on
// Win32 fixed, zeroed blocks of the global heap, GlobalAlloc/GlobalFree,
// which a host releases with GlobalFree). ----
void* plat_alloc(std::size_t size);  // nullptr on failure
void plat_free(void* p);             // nullptr is fine
// Grows or shrinks a plat_alloc'd block, keeping its bytes; nullptr (the
// block untouched) on failure. Large blocks are remapped, not copied, where
// the system can.
void* plat_realloc(void* p, std::size_t size);

// The one owner of plat_alloc'd bytes.
struct plat_heap_deleter {
  void operator()(void* p) const { plat_free(p); }
};
using plat_heap_bytes = std::unique_ptr<std::uint8_t, plat_heap_deleter>;

// ---- Environment, read at the time of the call. OS-neutral, in
// environment.cpp. ----
const char* plat_getenv(const char* name);
// The value of a variable; nullopt when it is unset or set to an empty value.
std::optional<std::string> plat_env_value(const char* name);

// ---- Files ----
// Open modes. Files are always binary.
enum open_flags : unsigned {
  open_read = 1u << 0,
  open_write = 1u << 1,
  open_create = 1u << 2,
  open_truncate = 1u << 3,
  open_exclusive = 1u << 4,
  // Only a regular file: a FIFO or device is refused (it could block the
  // open or never end), without waiting on it.
  open_regular = 1u << 5,
  // A symbolic link as the last component is refused, never followed.
  open_no_follow = 1u << 6,
};

// Who may use a file the library creates. POSIX maps these to 0600 and
// 0644 (before the umask); Win32 to a private or the inherited ACL.
enum class plat_access {
  owner_only,   // secrets: identity files, temporary containers
  owner_write,  // everyone may read, the owner writes: reports, packages
};

// Origin of plat_seek.
enum class plat_whence { start, current, end };

// Owns an open file (a descriptor on POSIX, a HANDLE on Win32) and closes it
// on destruction. The native value is an intptr_t so that either fits;
// only the backend ever looks inside.
class plat_file {
 public:
  static constexpr std::intptr_t invalid = -1;

  plat_file() = default;
  explicit plat_file(std::intptr_t native) : native_(native) {}
  ~plat_file() { close(); }
  plat_file(plat_file&& o) noexcept : native_(o.native_) { o.native_ = invalid; }
  plat_file& operator=(plat_file&& o) noexcept {
    if (this != &o) {
      close();
      native_ = o.native_;
      o.native_ = invalid;
    }
    return *this;
  }
  plat_file(const plat_file&) = delete;
  plat_file& operator=(const plat_file&) = delete;

  bool is_open() const { return native_ != invalid; }
  std::intptr_t native() const { return native_; }
  // Closes now; returns 0, or -1 when the close reported an error.
  int close();

 private:
  std::intptr_t native_ = invalid;
};

// Advisory locks on a whole open file, taken without waiting and released
// when the file is closed (flock on POSIX, LockFileEx on Win32). Several
// shared locks may be held at once; an exclusive one excludes every other
// lock, also one taken through another open of the same file in this
// process. Shared locks that overlap with no gap would keep an exclusive
// one out for ever: a writer waiting for it announces itself (below), and
// a reader that sees the announcement stays out (the container layer's
// protocol, format.hpp).
enum class plat_lock { shared, exclusive };
inline constexpr int lock_taken = 0;
inline constexpr int lock_busy = 1;  // another open of the file holds a conflicting lock
// lock_taken, lock_busy, or -1 when the file system cannot lock.
int plat_try_lock(const plat_file& f, plat_lock kind);

// A writer's announcement that it waits for the lock above: an exclusive
// lock on a range of its own, beyond any content and apart from the one
// plat_try_lock takes, so neither sees the other (POSIX: an open file
// description lock, which flock ignores; Win32: LockFileEx on another
// byte). It conflicts across processes and across opens in one process, and
// goes when the file is closed. on: taken without waiting, lock_taken,
// lock_busy (another open announced first) or -1 (the file system cannot;
// the file must be open for writing); off: withdrawn, 0 or -1.
int plat_announce_writer(const plat_file& f, bool on);
// Whether another open of the file announced a writer: 1 yes, 0 no, -1 it
// cannot be told. Takes nothing that outlasts the call.
int plat_writer_announced(const plat_file& f);

// What tells one state of a file from another: which file it is (volume and
// file number) and its size, modification and change times.
struct plat_file_state {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const plat_file_state&) const = default;
};
// The state of an open file, or of what path names now (following links, as
// plat_open does). 0 or -1.
int plat_file_state_of(const plat_file& f, plat_file_state& out);
int plat_path_state_of(const char* path, plat_file_state& out);

// Opens path; the result is closed (is_open() false) on failure. A created
// file gets `access`.
plat_file plat_open(const char* path, unsigned flags, plat_access access = plat_access::owner_only);

// One read; returns the bytes read, 0 at end of file, -1 on error. Retries
// interrupted calls.
std::int64_t plat_read(const plat_file& f, std::span<std::uint8_t> buf);
// Reads until buf is full or end of file; returns the bytes read or -1.
// OS-neutral, on plat_read, in read_full.cpp.
std::int64_t plat_read_full(const plat_file& f, std::span<std::uint8_t> buf);
// Writes all of data (retrying short writes); 0 on success, -1 on failure.
int plat_write_all(const plat_file& f, std::span<const std::uint8_t> data);
// Copies length bytes from `from` at from_offset to `to` at to_offset inside
// the kernel where it can, else through a buffer. Returns the bytes copied
// (fewer only at the end of `from`) or -1. Counts as a write for the fault
// seam. File positions are not used or moved.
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
std::int64_t plat_seek(const plat_file& f, std::int64_t offset, plat_whence whence);
// Size from the file system; -1 on error.
std::int64_t plat_size(const plat_file& f);
// Sets the file's length; 0 or -1.
int plat_truncate(const plat_file& f, std::uint64_t length);
// Gives `to` the access rights of `from` (a temporary file standing in for
// a document must not be readable by more people than the document). 0 or -1.
int plat_copy_access(const plat_file& from, const plat_file& to);

// Whether an open file is its user's alone: owned by the user this process
// runs as and readable by no one else (POSIX: no read bit for group or
// others; Win32: the DACL lets no one but the user, SYSTEM and
// Administrators read it). 1 yes, 0 no, -1 it could not be told.
int plat_private_to_user(const plat_file& f);

// Which file a file is, whatever path names it: device and inode on POSIX,
// volume serial and file index on Win32.
struct plat_file_id {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const plat_file_id&) const = default;
};
// The identity of an open file; 0 or -1.
int plat_file_id_of(const plat_file& f, plat_file_id& out);

// What a path named when it was listed is not what it names now: another
// file, a link, or no longer a file or folder of that kind. Nothing behind
// it was read.
inline constexpr int plat_not_same = -2;

// Opens path as plat_open does (flags gain open_no_follow), but only if it
// is still the file `expected`: another file there, or a link, is closed
// again and `replaced` set (otherwise it is cleared). The open is refused
// the same whichever component of the path was swapped: the file reached
// is not the one that was seen.
plat_file plat_open_same(const char* path, unsigned flags, const plat_file_id& expected,
                         bool& replaced);
// After an open that failed: whether path, not followed, now names a link
// or a file other than `expected` (reached through whichever component was
// swapped), rather than that file being gone or out of reach; false when it
// cannot be told. Only looked at, never opened. Keeps the error of the call
// before it (errno, or the last error on Win32).
bool plat_names_another(const char* path, const plat_file_id& expected);

// One entry of a folder, as the entry itself is (links are not followed),
// and which file it is.
enum class plat_entry_kind { regular, folder, link, other };
struct plat_dir_entry {
  std::string name;
  plat_entry_kind kind = plat_entry_kind::other;
  plat_file_id id;
};
// The entries of folder, without "." and "..". A folder that is a link
// itself is refused. With `expected`, only that very folder is listed: a
// path that names another folder now, or a link or a file, gives
// plat_not_same. 0, or -1 when it cannot be opened or listed.
int plat_list_dir(const std::string& folder, std::vector<plat_dir_entry>& out,
                  const plat_file_id* expected = nullptr);

int plat_remove(const char* path);                  // 0, or -1 (also when absent)
int plat_rename(const char* from, const char* to);  // replaces `to`; 0 or -1
bool plat_exists(const char* path);
bool plat_access_rw(const char* path);  // exists, readable and writable
// Flushes a directory entry change (after rename) to disk; best effort.
void plat_sync_dir(const std::string& file_path);
int plat_process_id();
// Longest path the system accepts.
std::size_t plat_path_max();
// The system's own folder separator: '/' on POSIX, '\\' on Win32 (which
// takes '/' as well; the SSH key path is written with the system's own).
char plat_path_separator();
// Longest file name the directory of path accepts.
std::size_t plat_name_max(const std::string& path);

// "<path><suffix>" when its last component fits the directory's name limit
// and the whole the path limit; otherwise the same with the document's name
// cut short (at a character boundary of UTF-8) until both fit. Empty when
// not even one character of the name fits. OS-neutral, in names.cpp.
std::string plat_sibling_path(const std::string& path, std::string_view suffix);

// Creates a new file beside path (same directory), exclusively and without
// following links, under a name of its own that fits the directory's limits
// ("<name>.new<pid>-<6 hex digits>", the name cut short where needed), with
// `access` as the umask allows; temp_path receives the name. Closed on
// failure. OS-neutral, in names.cpp.
plat_file plat_create_beside(const std::string& path, plat_access access, std::string& temp_path);

inline constexpr int placed_not_renamed = -2;

// Write beside, then rename: a new file created with plat_create_beside,
// written through file(), and put over path by commit() once complete.
// Until then path stays as it was; unless committed, the new file is
// removed when this ends. OS-neutral, in placed.cpp.
class plat_placed_file {
 public:
  plat_placed_file(const std::string& path, plat_access access)
      : path_(path), file_(plat_create_beside(path, access, temp_)) {}
  ~plat_placed_file();
  plat_placed_file(const plat_placed_file&) = delete;
  plat_placed_file& operator=(const plat_placed_file&) = delete;

  bool is_open() const { return file_.is_open(); }
  const plat_file& file() const { return file_; }
  const std::string& temp_path() const { return temp_; }
  // Flushes the data to the storage device, closes, renames over path and
  // flushes the directory entry: 0; -1 when the data could not be flushed
  // or closed; placed_not_renamed when it was, but could not be put at path
  // (a directory there, a name the file system cannot hold). The new file
  // is removed on failure.
  int commit();

 private:
  std::string path_;
  std::string temp_;
  plat_file file_;
  bool placed_ = false;
};

// Whether the last plat_open of this thread that failed found a file
// already there (for an exclusive create).
bool plat_open_found_existing();

// Gives an open file exactly `access`, whatever the process's umask made of
// it at creation; 0 or -1.
int plat_set_access(const plat_file& f, plat_access access);

// Writes text to the process's standard output and flushes it. Never raises
// SIGPIPE (or its like) in the host when the output is a closed pipe; 0, or
// -1 when the text could not be written.
int plat_write_stdout(std::string_view text);
// The same for standard error.
int plat_write_stderr(std::string_view text);

// Writes `data` to "<path>" through a temporary file in the same directory,
// flushed and renamed into place, with the given access (also when the file
// existed with other rights). On failure nothing is left behind and an
// existing file stays as it was. 0; atomic_not_created when no file could be
// created there (also when the complete file could not be renamed to path:
// a directory of that name, a name too long for the file system);
// atomic_not_written when one was, but the data could not be written or
// flushed in full (a full disk). OS-neutral, in atomic_write.cpp.
inline constexpr int atomic_not_created = -1;
inline constexpr int atomic_not_written = -2;
int plat_write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                           plat_access access);

}  // namespace vz
