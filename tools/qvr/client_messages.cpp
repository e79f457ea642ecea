/*
 * Puts a wrapper named vsh ahead of the real client on PATH for the lifetime of one object, then
 * reads back what the client wrote to standard error. The constructor finds the real client first,
 * makes the private folder, registers it for removal, writes the wrapper and changes PATH last, so
 * a failed step leaves PATH as it was. A non-empty dir_ marks success; without it the other
 * members do nothing. Clear before a call, read the last lines after it, and server_reason picks
 * the server's own words out of them.
 */
#include "client_messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "os.hpp"

namespace qvr {

namespace {

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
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
    // An empty entry stands for the current directory, as in the shell: the middle one of
    // "/usr/bin::/bin" is tried as ./vsh.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/vsh";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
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
  // The umask can take bits off the mode given to open; this sets it exactly.
  bool ok = ::fchmod(fd, 0700) == 0;
  for (std::size_t done = 0; ok && done < script.size();) {
    ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of no bytes counts as a failure, or the loop could go round without progress.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::string server_reason(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string_view line = lines.back();
  constexpr std::string_view client = "vsh: ";
  constexpr std::string_view server = "zkqvrctl: ";
  // The client's prefix is optional, the server's is not: "vsh: zkqvrctl: no such user" gives "no
  // such user", and "vsh: timed out" gives nothing.
  if (line.starts_with(client)) line.remove_prefix(client.size());
  if (!line.starts_with(server)) return {};
  line.remove_prefix(server.size());
  return std::string(line);
}

client_messages::client_messages() {
  old_path_ = getenv_or("PATH", "/usr/bin:/bin");
  std::string real = find_client(old_path_);
  if (real.empty()) return;  // the library will report that it cannot start it

  std::string base = getenv_or("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/qvr-XXXXXX";
  // mkdtemp fills in the X characters in place, so the names below are built after it.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  std::string dir = tmpl;
  std::string log = dir + "/client.log";
  std::string pid = dir + "/client.pid";
  std::string wrapper = dir + "/vsh";
  if (!guard_client_folder(dir, log, wrapper, pid)) {
    ::rmdir(dir.c_str());
    return;
  }
  if (!write_client_wrapper(wrapper, real, pid, log)) {
    remove_client_folder();
    return;
  }
  dir_ = dir;
  log_ = log;
  pid_ = pid;
  setenv_value("PATH", dir + ":" + old_path_);
}

client_messages::~client_messages() {
  if (!active()) return;
  // PATH goes back before the folder does, so it does not name a folder that is gone.
  setenv_value("PATH", old_path_);
  remove_client_folder();
}

void client_messages::clear() {
  if (!active()) return;
  ::truncate(log_.c_str(), 0);
  ::unlink(pid_.c_str());
}

std::vector<std::string> client_messages::last_lines(std::size_t max) const {
  std::vector<std::string> lines;
  if (!active()) return lines;
  auto text = read_small_file(log_);
  if (!text) return lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() > max) lines.erase(lines.begin(), lines.end() - static_cast<long>(max));
  return lines;
}

}  // namespace qvr
