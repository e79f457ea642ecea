// POSIX implementation of the heap, environment and file calls. Linux calls
// (copy_file_range, fallocate, sync_file_range) have portable fallbacks.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/platform.hpp"

namespace vz {

namespace {

// Turns portable file, heap and console requests into POSIX calls. plat_open yields a plat_file
// holding a descriptor, and the calls that take one unwrap it here. plat_read, plat_write_all and
// plat_seek share the position of the open file, while plat_copy_range works at explicit offsets
// and leaves it alone. System failures are reported through return values, with errno as shared
// state that plat_open_found_existing reads afterwards. Device and inode numbers together serve as
// a file's identity when a path or folder is checked against one seen earlier. Writing, copying,
// syncing and reserving first ask plat_fault_hit whether to fail on purpose.
int fd_of(const plat_file& f) { return static_cast<int>(f.native()); }

// When plat_open creates a file the umask is taken off this mode, so 0644 under umask 077 becomes
// 0600; plat_set_access applies it unmasked.
mode_t mode_of(plat_access access) { return access == plat_access::owner_only ? 0600 : 0644; }

}  // namespace

// malloc(0) may return null, so a zero size asks for one byte and null means only that memory ran
// out.
void* plat_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
void plat_free(void* p) { std::free(p); }
// realloc to zero may free the block and return null; one byte keeps it alive. When this returns
// null, the old block is still valid and still the caller's.
void* plat_realloc(void* p, std::size_t size) { return std::realloc(p, size == 0 ? 1 : size); }

int plat_file::close() {
  if (native_ == invalid) return 0;
  int rc = ::close(static_cast<int>(native_));
  // The descriptor is forgotten even if close failed: Linux has released it by then, and a second
  // close could hit a number another thread was just given. For the same reason EINTR counts as
  // success below.
  native_ = invalid;
  return rc == 0 || errno == EINTR ? 0 : -1;
}

plat_file plat_open(const char* path, unsigned flags, plat_access access) {
  int oflags = O_CLOEXEC;
  if ((flags & open_read) && (flags & open_write)) {
    oflags |= O_RDWR;
  } else if (flags & open_write) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & open_create) oflags |= O_CREAT;
  if (flags & open_truncate) oflags |= O_TRUNC;
  // Together with O_CREAT this makes an existing name fail with EEXIST, the value
  // plat_open_found_existing looks for.
  if (flags & open_exclusive) oflags |= O_EXCL;
  if (flags & open_no_follow) oflags |= O_NOFOLLOW;
  if (flags & open_regular) oflags |= O_NONBLOCK;  // a FIFO must not block the open
  int fd;
  do {
    fd = ::open(path, oflags, mode_of(access));
  } while (fd < 0 && errno == EINTR);
  plat_file f(fd < 0 ? plat_file::invalid : fd);
  if (f.is_open() && (flags & open_regular)) {
    struct stat st;
    // The type is checked on the descriptor, not the path, so the answer is about the file
    // actually opened even if the name changes meanwhile. errno is set after the close, which
    // could overwrite it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      f.close();
      errno = EINVAL;
      return f;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return f;
}

int plat_try_lock(const plat_file& f, plat_lock kind) {
  // flock belongs to the open file description: a second open of the same
  // file in this process conflicts like another process does, and closing
  // the descriptor releases it.
  const int op = (kind == plat_lock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(fd_of(f), op) == 0) return lock_taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? lock_busy : -1;
  }
}

namespace {
void fill_state(const struct stat& st, plat_file_state& out) {
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.file = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::int64_t>(st.st_size);
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005. The change time below
  // also moves on a chmod, and setting the modification time back does not restore it.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}
}  // namespace

int plat_file_state_of(const plat_file& f, plat_file_state& out) {
  struct stat st;
  if (::fstat(fd_of(f), &st) != 0) return plat_error;
  fill_state(st, out);
  return 0;
}

// Follows links, so it describes the target. Volume and file compared with those from
// plat_file_state_of tell whether the path still names the open file.
int plat_path_state_of(const char* path, plat_file_state& out) {
  struct stat st;
  if (::stat(path, &st) != 0) return plat_error;
  fill_state(st, out);
  return 0;
}

// Reads once and may return fewer bytes than asked for; 0 means the end of the file, or an empty
// buffer.
std::int64_t plat_read(const plat_file& f, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_of(f), buf.data(), buf.size());
    if (n >= 0) return n;
    if (errno != EINTR) return plat_error;
  }
}

int plat_write_all(const plat_file& f, std::span<const std::uint8_t> data) {
  if (plat_fault_hit(plat_fault::write)) {
    errno = EIO;
    return plat_error;
  }
  std::size_t done = 0;
  // write may take only part: of 10 bytes, if 4 are accepted, the next round sends 6 from data +
  // 4. After an error the earlier bytes stay written. A result of 0 is treated as failure, since
  // retrying it could loop forever.
  while (done < data.size()) {
    ssize_t n = ::write(fd_of(f), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return plat_error;
    }
    if (n == 0) return plat_error;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Returns the bytes copied, fewer than length when the source ends early. An error midway returns
// plat_error although earlier bytes are already in the target.
std::int64_t plat_copy_range(const plat_file& from, std::uint64_t from_offset, const plat_file& to,
                             std::uint64_t to_offset, std::uint64_t length) {
  if (plat_fault_hit(plat_fault::write)) {
    errno = EIO;
    return plat_error;
  }
  auto in_off = static_cast<off_t>(from_offset);
  auto out_off = static_cast<off_t>(to_offset);
  std::uint64_t done = 0;
  bool in_kernel = true;
  while (done < length) {
    // At most 1 GiB a round, so the request fits size_t and the result ssize_t even where they are
    // 32 bits; 2.5 GiB takes at least three rounds.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
    ssize_t n = -1;
#if defined(__linux__)
    if (in_kernel) {
      // The kernel advances in_off and out_off itself, so a switch to the buffer loop carries on
      // at the right place with done unchanged.
      n = ::copy_file_range(fd_of(from), &in_off, fd_of(to), &out_off, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;  // not between these files: copy through a buffer
        continue;
      }
    } else
#else
    in_kernel = false;
#endif
    {
      std::uint8_t buf[64 * 1024];
      n = ::pread(fd_of(from), buf, std::min(want, sizeof buf), in_off);
      if (n > 0) {
        ssize_t w = 0;
        // The whole chunk must be written before the offsets move, because the next pread starts
        // after all n bytes. A short pwrite resumes at buf + w and out_off + w.
        while (w < n) {
          ssize_t k = ::pwrite(fd_of(to), buf + w, static_cast<std::size_t>(n - w), out_off + w);
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) return plat_error;
          w += k;
        }
        in_off += n;
        out_off += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return plat_error;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

// Treat a failure as final: on Linux a later fsync may succeed although the data that failed was
// never stored.
int plat_sync(const plat_file& f) {
  if (plat_fault_hit(plat_fault::sync)) return plat_error;
  return ::fsync(fd_of(f)) == 0 ? 0 : -1;
}

// Returns 0 when space is reserved, 1 when the system or file system cannot do it, and a negative
// value on a real failure such as a full disk. The file size stays as it was, so plat_size does
// not count reserved space. Zero is answered early because fallocate rejects it.
int plat_reserve(const plat_file& f, std::uint64_t length) {
  if (plat_fault_hit(plat_fault::reserve)) return plat_error;
  if (length == 0) return 0;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  if (::fallocate(fd_of(f), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 1 : -1;
#else
  (void)f;
  return 1;
#endif
}

// Only a hint that starts writing without making anything durable; plat_sync is still needed. On
// Linux a length of 0 means up to the end of the file.
void plat_start_writeback(const plat_file& f, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)::sync_file_range(fd_of(f), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)f, (void)offset, (void)length;
#endif
}

std::int64_t plat_seek(const plat_file& f, std::int64_t offset, plat_whence whence) {
  int w = whence == plat_whence::start     ? SEEK_SET
          : whence == plat_whence::current ? SEEK_CUR
                                           : SEEK_END;
  off_t r = ::lseek(fd_of(f), static_cast<off_t>(offset), w);
  return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int64_t plat_size(const plat_file& f) {
  struct stat st;
  if (::fstat(fd_of(f), &st) != 0) return plat_error;
  return static_cast<std::int64_t>(st.st_size);
}

int plat_truncate(const plat_file& f, std::uint64_t length) {
  return ::ftruncate(fd_of(f), static_cast<off_t>(length)) == 0 ? 0 : -1;
}

int plat_copy_access(const plat_file& from, const plat_file& to) {
  struct stat st;
  if (::fstat(fd_of(from), &st) != 0) return plat_error;
  // The mask drops the file type bits: 0100640 becomes 0640.
  return ::fchmod(fd_of(to), st.st_mode & 07777) == 0 ? 0 : -1;
}

int plat_private_to_user(const plat_file& f) {
  struct stat st;
  if (::fstat(fd_of(f), &st) != 0) return plat_error;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRGRP | S_IROTH)) == 0 ? 1 : 0;
}

namespace {

plat_file_id id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

int plat_file_id_of(const plat_file& f, plat_file_id& out) {
  struct stat st;
  if (::fstat(fd_of(f), &st) != 0) return plat_error;
  out = id_of(st);
  return 0;
}

// Looks at the name itself, not a link's target. A path that cannot be examined gives false, and
// errno is restored so plat_list_dir can still report why its open failed.
bool plat_names_another(const char* path, const plat_file_id& expected) {
  const int e = errno;
  struct stat st;
  const bool other = ::lstat(path, &st) == 0 && (S_ISLNK(st.st_mode) || id_of(st) != expected);
  errno = e;
  return other;
}

int plat_list_dir(const std::string& folder, std::vector<plat_dir_entry>& out,
                  const plat_file_id* expected) {
  out.clear();
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return expected && plat_names_another(folder.c_str(), *expected) ? plat_not_same : plat_error;
  if (expected) {
    // Opened without following a link, and still the folder the listing
    // of its parent saw: not one put in its place since.
    struct stat self;
    const int rc = ::fstat(fd, &self) != 0    ? plat_error
                   : id_of(self) != *expected ? plat_not_same
                                              : 0;
    if (rc != 0) {
      ::close(fd);
      return rc;
    }
  }
  // On success the stream owns fd, and closedir closes it; fd remains usable for fstatat until
  // then.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return plat_error;
  }
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // cleared again after each entry because fstatat may have set it. On an error, out keeps the
  // entries read so far.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    plat_entry_kind kind = plat_entry_kind::other;
    plat_file_id id;
    // Resolved against the open folder, so renaming the folder during the listing does not
    // redirect the lookup. An entry that has vanished is still listed, as other.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      kind = S_ISREG(st.st_mode)   ? plat_entry_kind::regular
             : S_ISDIR(st.st_mode) ? plat_entry_kind::folder
             : S_ISLNK(st.st_mode) ? plat_entry_kind::link
                                   : plat_entry_kind::other;
      id = id_of(st);
    }
    out.push_back({std::string(name), kind, id});
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(d);
  return failed ? plat_error : 0;
}

int plat_remove(const char* path) { return ::unlink(path) == 0 ? 0 : -1; }

int plat_rename(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : -1; }

bool plat_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool plat_access_rw(const char* path) { return ::access(path, R_OK | W_OK) == 0; }

// A new or renamed entry survives a power loss only once its folder is synced. "a/b" syncs "a",
// "/b" syncs "/", and "b" syncs the current folder. This is best effort: failures are not
// reported.
void plat_sync_dir(const std::string& file_path) {
  auto slash = file_path.rfind('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : file_path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

int plat_process_id() { return static_cast<int>(::getpid()); }

std::size_t plat_path_max() { return PATH_MAX; }

char plat_path_separator() { return '/'; }

std::size_t plat_name_max(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no limit; either way NAME_MAX is used.
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

// Valid only straight after a failed plat_open, before another call changes errno.
bool plat_open_found_existing() { return errno == EEXIST; }

int plat_set_access(const plat_file& f, plat_access access) {
  return ::fchmod(fd_of(f), mode_of(access)) == 0 ? 0 : -1;
}

namespace {

int write_stream(FILE* stream, std::string_view text) {
  // Where the output is a closed pipe, the write would raise SIGPIPE and end
  // the host. Blocked in this thread for the write, a SIGPIPE it raises
  // stays pending here and is taken back before the mask is restored; one
  // that was pending before is left alone (the way libpq does it).
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask) == 0;
  bool was_pending = false;
  if (blocked && ::sigpending(&pending) == 0) was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // fwrite may only fill the buffer, so a closed pipe can first show here. The flush stands left
  // of && so that it runs even after a failed fwrite.
  ok = std::fflush(stream) == 0 && ok;
  const bool broken = !ok && errno == EPIPE;
  if (!ok) std::clearerr(stream);  // the host's own later writes start afresh

  if (blocked) {
    if (broken && !was_pending) {
      // A zero timeout means do not wait: if no SIGPIPE is pending, for example because the host
      // ignores it, the call fails with EAGAIN and the loop ends.
      const struct timespec none {};
      while (::sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  return ok ? 0 : -1;
}

}  // namespace

int plat_write_stdout(std::string_view text) { return write_stream(stdout, text); }

int plat_write_stderr(std::string_view text) { return write_stream(stderr, text); }

}  // namespace vz
