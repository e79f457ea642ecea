// Reports as files of one folder. A report is written under a hidden
// temporary name and linked to its final name only when complete, so a name
// the server hands out always holds the whole report. The file's
// modification time is the report's time of making.
//
// Making and pruning hold a lock on the folder itself (flock on its
// descriptor): the per-user bound counts what is there without a second
// process adding to it meanwhile, and a partial file that a pruner sees is
// never a live writer's (that writer would hold the lock), so it is the
// leftover of a run that died.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace zkq {

namespace {

class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(unique_fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

constexpr std::string_view part_prefix = ".";
constexpr std::string_view part_suffix = ".part";

// ".<report name>.part": the temporary name of a report being written.
bool partial_name(std::string_view name) {
  if (!name.starts_with(part_prefix) || !name.ends_with(part_suffix)) return false;
  name.remove_prefix(part_prefix.size());
  name.remove_suffix(part_suffix.size());
  return report_name_owner(name).has_value();
}

[[noreturn]] void fail(const std::string& what) {
  throw store_error(what + ": " + std::strerror(errno));
}

class folder final : public report_store {
 public:
  explicit folder(std::string dir) : dir_(std::move(dir)) {}

  std::optional<std::string> create(std::string_view stem, std::int32_t owner, std::int64_t now,
                                    std::size_t limit, std::string_view content) override {
    const std::string name = new_report_name(stem, owner);
    unique_fd dir = lock_folder();
    if (count_of(dir.get(), owner) >= limit) return std::nullopt;
    const std::string temp = std::string(part_prefix) + name + std::string(part_suffix);
    unique_fd fd(::openat(dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create report");
    const timespec times[2] = {{now, 0}, {now, 0}};
    bool ok =
        write_all(fd.get(), content) && ::fsync(fd.get()) == 0 && ::futimens(fd.get(), times) == 0;
    // link() refuses an existing name, so no report is ever replaced.
    const bool linked = ok && ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) == 0;
    int saved = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    if (fd.close() != 0 && linked) {
      saved = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
    } else if (linked) {
      return name;
    }
    errno = saved;
    fail("cannot write report");
  }

  std::optional<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t offset,
                                                std::size_t length) override {
    if (!report_name_owner(name)) return std::nullopt;
    const std::string path = dir_ + "/" + std::string(name);
    // Not through a link, and without waiting: a FIFO or a device put here
    // must not hold the request up.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EWOULDBLOCK) {
        return std::nullopt;
      }
      fail("cannot read report");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read report");
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<std::uint8_t> out;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset >= size) return out;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset)));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n =
          ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read report");
      if (n == 0) break;  // shrunk meanwhile
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  bool remove(std::string_view name) override {
    if (!report_name_owner(name)) return false;
    const std::string path = dir_ + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      fail("cannot remove report");
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    fail("cannot remove report");
  }

  std::size_t prune(std::int64_t cutoff) override {
    unique_fd dir = lock_folder();
    std::size_t removed = 0;
    for_each_entry(dir.get(), [&](const char* name, const struct stat& st) {
      bool old_report = report_name_owner(name) && st.st_mtime < cutoff;
      if ((old_report || partial_name(name)) && ::unlinkat(dir.get(), name, 0) == 0) ++removed;
    });
    return removed;
  }

 private:
  // The folder, opened and locked until the descriptor closes.
  unique_fd lock_folder() {
    unique_fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail("cannot open the reports folder");
    while (::flock(dir.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail("cannot lock the reports folder");
    }
    return dir;
  }

  // Calls f for every regular file of the folder, links not followed.
  template <typename F>
  static void for_each_entry(int dir, F&& f) {
    int fd = ::dup(dir);
    if (fd < 0) fail("cannot read the reports folder");
    std::unique_ptr<DIR, dir_closer> d(::fdopendir(fd));
    if (!d) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail("cannot read the reports folder");
    }
    ::rewinddir(d.get());
    while (const dirent* e = ::readdir(d.get())) {
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISREG(st.st_mode)) f(e->d_name, st);
    }
  }

  static std::size_t count_of(int dir, std::int32_t owner) {
    std::size_t n = 0;
    for_each_entry(dir, [&](const char* name, const struct stat&) {
      if (report_name_owner(name) == owner) ++n;
    });
    return n;
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<report_store> folder_reports(const std::string& folder_path) {
  return std::make_unique<folder>(folder_path);
}

}  // namespace zkq
