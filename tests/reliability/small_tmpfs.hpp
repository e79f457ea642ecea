// A small tmpfs for the full-disk tests: mounted on a fresh directory when
// the tests run as root, filled to the last page on request, unmounted on
// every way out.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vz::test {

namespace fs = std::filesystem;

constexpr std::size_t page = 4096;

// A tmpfs of `size` bytes on a fresh directory, unmounted (lazily, so that
// nothing left open can keep it) and removed on destruction.
class small_tmpfs {
 public:
  explicit small_tmpfs(std::size_t size) {
    std::string tmpl = (fs::temp_directory_path() / "vzfull-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why_not_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    std::string opts = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~small_tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;

  // Empty when mounted, else why not.
  const std::string& why_not() const { return why_not_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Takes every free page but `leave` (rounded up to pages) with a filler
  // file.
  void fill(std::size_t leave = 0) {
    const std::string filler = file(".filler");
    FILE* f = std::fopen(filler.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::vector<char> block(page, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    while (std::fwrite(block.data(), 1, 1, f) == 1) {
    }
    std::fclose(f);
    std::size_t size = fs::file_size(filler);
    std::size_t pages = (leave + page - 1) / page;
    ASSERT_GE(size, pages * page) << "the tmpfs is too small to leave " << leave << " bytes";
    fs::resize_file(filler, size / page * page - pages * page);
  }

  // Names in the file system, the filler left out.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) {
      std::string n = e.path().filename().string();
      if (n != ".filler") out.insert(n);
    }
    return out;
  }

 private:
  std::string path_;
  std::string why_not_;
  bool mounted_ = false;
};

}  // namespace vz::test

#define NEED_TMPFS(fsys)                                                       \
  do {                                                                         \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs"; \
    if (!(fsys).why_not().empty()) GTEST_SKIP() << (fsys).why_not();           \
  } while (0)
