// File rights and special files, in each platform's own terms: the tests
// about who may read a file and about files that are no documents use these,
// so that one test states the rule for both builds.
#pragma once

#include <string>

namespace vz::test {

// Only the owner can read or write it: mode 0600 on POSIX; on Windows a DACL
// that allows no one but the user, SYSTEM and Administrators.
bool private_to_owner(const std::string& path);
// Takes the rights the folder (and the umask) give: on POSIX mode 0644 under
// umask 022; on Windows a DACL that is not protected, so its folder's
// inheritable entries apply.
bool folder_rights(const std::string& path);
// Makes an existing file readable by everyone (chmod 0644; an Everyone
// entry in its DACL).
void open_to_everyone(const std::string& path);
// Makes it private (chmod 0600; a protected DACL for the user alone).
void make_private(const std::string& path);

// A path that exists but is no regular file and whose reading would block or
// never end: a FIFO on POSIX, a named pipe on Windows. Removed on destruction.
class special_file {
 public:
  explicit special_file(const std::string& dir);
  ~special_file();
  special_file(const special_file&) = delete;
  special_file& operator=(const special_file&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* pipe_ = nullptr;  // the server end on Windows
};

// A device that reads without end ("/dev/zero"; "NUL" on Windows).
const char* endless_device();

// The umask for a scope (POSIX; nothing on Windows).
class scoped_umask {
 public:
  explicit scoped_umask(unsigned mask);
  ~scoped_umask();
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

 private:
  unsigned old_ = 0;
};

}  // namespace vz::test
