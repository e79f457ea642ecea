// POSIX side of the tool.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "os.hpp"

namespace qvr {

namespace {

// What a signal handler must undo before the tool dies: fixed buffers, set
// before the handler can need them, read with async-signal-safe calls only.
struct pending_cleanup {
  // Set after tty and tty_fd are filled and cleared once echo is back: the handler restores the
  // terminal only while this is true.
  bool termios_saved = false;
  int tty_fd = -1;
  termios tty{};
  // An empty dir means that no client folder is guarded; kill_client and remove_files then do
  // nothing, whatever files still holds.
  char dir[1024] = {};
  char files[3][1100] = {};
  // A partly written output of plain content (open -o), named until it is
  // put in place.
  char output[4096] = {};
};
pending_cleanup cleanup;

// Finds the process id in the third guarded file, using system calls that a signal handler may
// make.
void kill_client() {
  if (cleanup.dir[0] == '\0') return;
  int fd = ::open(cleanup.files[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // The first byte that is no digit ends the number: "4711\n" gives 4711, an empty file 0. Ids up
  // to 1 are skipped, since kill takes 0 as the tool's own group and -1 as every process it may
  // signal.
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid = pid * 10 + (buf[i] - '0');
  // The client runs in a session of its own, out of reach of the terminal's
  // interrupt; its group goes with the tool.
  if (pid > 1) {
    ::kill(static_cast<pid_t>(-pid), SIGTERM);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
}

// rmdir takes only an empty folder, so the files go first; one that was never created just makes
// its unlink fail.
void remove_files() {
  if (cleanup.dir[0] == '\0') return;
  for (const char* f : cleanup.files) ::unlink(f);
  ::rmdir(cleanup.dir);
}

// The client is stopped before the files go, because its process id is read from one of them.
// Raising the signal again under its default action lets the tool's parent see a death by that
// signal and not an ordinary exit.
extern "C" void on_fatal_signal(int sig) {
  if (cleanup.termios_saved) ::tcsetattr(cleanup.tty_fd, TCSAFLUSH, &cleanup.tty);
  kill_client();
  remove_files();
  if (cleanup.output[0] != '\0') ::unlink(cleanup.output);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handlers() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);
}

// size counts the terminator: a 1024-byte buffer takes 1023 characters and refuses 1024. A refusal
// leaves dst as it was.
bool copy_text(char* dst, std::size_t size, const std::string& src) {
  if (src.size() >= size) return false;
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

}  // namespace

FILE* take_stdout(bool verbose) {
  // The copy is numbered 3 or higher, clear of the standard streams, and closes on exec, so a
  // started program does not inherit it.
  int keep = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* out = keep >= 0 ? ::fdopen(keep, "w") : nullptr;
  if (out == nullptr) {
    if (keep >= 0) ::close(keep);
    out = stdout;  // no descriptor to spare: results and trace share it
    return out;
  }
  std::fflush(stdout);
  // Standard error must stay open after the dup2; only a descriptor opened here on /dev/null is
  // closed.
  int target = verbose ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (target >= 0) {
    ::dup2(target, STDOUT_FILENO);
    if (target != STDERR_FILENO) ::close(target);
  }
  return out;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::optional<std::string> read_secret_from_terminal(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios old{};
  if (::tcgetattr(fd, &old) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The handler and the saved settings are in place before echo goes off, so an interrupt at the
  // prompt does not leave the shell without echo.
  install_handlers();
  cleanup.tty = old;
  cleanup.tty_fd = fd;
  cleanup.termios_saved = true;
  termios quiet = old;
  // ICANON keeps line editing, so backspace works unseen. ECHONL goes off too, which is why a
  // newline is written by hand after the input.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  [[maybe_unused]] ssize_t w = ::write(fd, prompt.data(), prompt.size());

  std::string line;
  bool got = false;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Tells an empty line from no input: Enter alone returns an empty string, end of input at once
    // returns nothing, and text cut off by end of input still counts.
    got = true;
    if (c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &old);
  cleanup.termios_saved = false;
  w = ::write(fd, "\n", 1);
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got) return std::nullopt;
  return line;
}

std::optional<std::string> read_line_from_stdin() {
  std::string line;
  bool got = false;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);  // unbuffered: nothing past the line is taken
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got) return std::nullopt;
  return line;
}

void wipe(std::string& secret) {
  // volatile makes each zero a real write; the compiler could otherwise drop stores to text that
  // is cleared right after.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

std::string getenv_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

void setenv_value(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only the last folder is made with mode 0700; missing parents get the default mode less the
// umask. The second is_directory accepts a folder that another process made in between.
bool make_private_directory(const std::string& path) {
  if (is_directory(path)) return true;
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !is_directory(parent.string())) {
    std::filesystem::create_directories(parent, ec);
  }
  return ::mkdir(path.c_str(), 0700) == 0 || is_directory(path);
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_terminal(FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folder_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string folder_problem(const std::string& path) {
  const std::string dir = folder_of(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return errno == ENOENT ? "no such folder: " + dir
                           : "the folder " + dir + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "not a folder: " + dir;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "permission denied: the folder " + dir + " does not let this user create files";
  }
  return {};
}

}  // namespace

std::string path_problem(const std::string& path, path_need need) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (need == path_need::write_folder && e == ENOENT) return folder_problem(path);
    if (e == ENOENT) return "no such file";
    if (e == EACCES) return "permission denied (a folder on the way cannot be searched)";
    if (e == ENOTDIR) return "no such file (a part of the path is not a folder)";
    return std::strerror(e);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (need != path_need::write_folder && !S_ISREG(st.st_mode)) return "not a regular file";
  // An existing target such as /dev/null passes without a look at its folder; a regular file needs
  // a folder that takes new files.
  if (need == path_need::write_folder) return S_ISREG(st.st_mode) ? folder_problem(path) : "";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied: it cannot be read";
  if (need == path_need::rewrite) {
    if (::access(path.c_str(), W_OK) != 0) return "permission denied: it cannot be written";
    return folder_problem(path);
  }
  return {};
}

long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::optional<unsigned long long> read_position(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The links under /proc/self/fd show resolved absolute paths, so path must be resolved before
  // they can match.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  std::optional<unsigned long long> best;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) != target || link_ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    unsigned long long pos = 0;
    while (info >> key) {
      if (key == "pos:" && info >> pos) {
        // With several descriptors on the file, the one furthest along counts.
        if (!best || pos > *best) best = pos;
        break;
      }
    }
  }
  return best;
}

int process_id() { return static_cast<int>(::getpid()); }

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool guard_client_folder(const std::string& dir, const std::string& log, const std::string& wrapper,
                         const std::string& pid) {
  install_handlers();
  // dir is copied last because it switches the cleanup on: while no folder is guarded yet, a
  // signal before that point finds it still off. A name that does not fit switches it off.
  if (!copy_text(cleanup.files[0], sizeof cleanup.files[0], log) ||
      !copy_text(cleanup.files[1], sizeof cleanup.files[1], wrapper) ||
      !copy_text(cleanup.files[2], sizeof cleanup.files[2], pid) ||
      !copy_text(cleanup.dir, sizeof cleanup.dir, dir)) {
    cleanup.dir[0] = '\0';
    return false;
  }
  return true;
}

bool guard_output_file(const std::string& path) {
  install_handlers();
  // Signals are held back in this thread while the name is copied, so a handler run here cannot
  // unlink a half-written path; one that arrives meanwhile is delivered when the old mask returns.
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  bool ok = copy_text(cleanup.output, sizeof cleanup.output, path);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void forget_output_file() {
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  cleanup.output[0] = '\0';
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Does not signal the client, unlike the handler. With dir cleared, a second call does nothing.
void remove_client_folder() {
  remove_files();
  cleanup.dir[0] = '\0';
}

}  // namespace qvr
