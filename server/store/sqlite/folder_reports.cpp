// Reports as files of one folder. A report is written under a hidden
// temporary name and linked to its final name only when complete, so a name
// the server hands out always holds the whole report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.hpp"
#include "common/random.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace zkq {

namespace {

class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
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

// Only names this folder can have made: no separators, no hidden or
// temporary files, nothing that leaves the folder.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  throw store_error(what + ": " + std::strerror(errno));
}

class folder final : public report_store {
 public:
  explicit folder(std::string dir) : dir_(std::move(dir)) {}

  std::string create(std::string_view stem, std::string_view content) override {
    if (!plain_name(stem)) throw store_error("bad report name");
    const std::string name = std::string(stem) + "-" + random_text(20, alphabet) + ".csv";
    const std::string final_path = dir_ + "/" + name;
    const std::string temp_path = dir_ + "/." + name + ".part";
    unique_fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create report");
    bool ok = write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
    ok = fd.close() == 0 && ok;
    // link() refuses an existing name, so no report is ever replaced.
    ok = ok && ::link(temp_path.c_str(), final_path.c_str()) == 0;
    int saved = errno;
    ::unlink(temp_path.c_str());
    errno = saved;
    if (!ok) fail("cannot write report");
    return name;
  }

  std::optional<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t offset,
                                                std::size_t length) override {
    if (!plain_name(name)) return std::nullopt;
    const std::string path = dir_ + "/" + std::string(name);
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ELOOP) return std::nullopt;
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
    if (!plain_name(name)) return false;
    const std::string path = dir_ + "/" + std::string(name);
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    fail("cannot remove report");
  }

 private:
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

  std::string dir_;
};

}  // namespace

std::unique_ptr<report_store> folder_reports(const std::string& folder_path) {
  return std::make_unique<folder>(folder_path);
}

}  // namespace zkq
