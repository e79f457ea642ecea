/*
 * Finds the real vsh on a PATH-style list and writes a shell script that stands in for it. The
 * path from find_client goes into client_wrapper_script together with the two file names, and
 * write_client_wrapper puts that text into a new executable file, or removes what it began. No
 * state is kept between calls, but the list searched must not yet hold the script's folder, or the
 * script would start itself.
 */
#include "client_wrapper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qvr {

namespace {

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

}  // namespace

std::string find_client(const std::string& path_list) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/vsh";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      // Made absolute so that the script finds the client from whatever directory it is started
      // in.
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs.string();
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

std::string client_wrapper_script(const std::string& real_client, const std::string& pid_file,
                                  const std::string& log_file) {
  return "#!/bin/sh\necho $$ > " + shell_quote(pid_file) + "\nexec " + shell_quote(real_client) +
         " \"$@\" 2>>" + shell_quote(log_file) + "\n";
}

bool write_client_wrapper(const std::string& path, const std::string& real_client,
                          const std::string& pid_file, const std::string& log_file) {
  // It lives in a private folder of its own for one run of the tool: a new
  // file there is complete before anyone can start it.
  const std::string script = client_wrapper_script(real_client, pid_file, log_file);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0700) == 0;
  for (std::size_t done = 0; ok && done < script.size();) {
    ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close comes first in the expression, so the descriptor is closed even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace qvr
