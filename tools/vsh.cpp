// vsh: the SSH client the library runs, a wrapper over OpenSSH's client.
// Called as: vsh -i KEYFILE.pub -p PORT USER@HOST, the remote command in
// the environment variable VSH_COMMAND (as the library calls it), or by hand
// with the command as a last argument instead (not both).
//
// - Only the given key is offered (the private key beside a given .pub),
//   and no prompt is ever shown.
// - The server's host key must be in "known_hosts" in the key folder (or
//   in the absolute path VSH_KNOWN_HOSTS names); no global file is read and
//   nothing is ever added.
// - The key folder must be absolute and not writable by anyone but the
//   user: its key and known_hosts decide whom we talk to.
// - The command never stands on a command line. The library passes it in
//   the environment (readable by the user alone), which vsh clears before
//   starting ssh; given by hand as an argument, vsh wipes its own argument
//   memory first thing. Either way it hands the command to ssh as the
//   RemoteCommand of a configuration of its own (-F, which also keeps the
//   user's ssh_config out), written through a FIFO in a private folder that
//   is removed as soon as ssh has opened it, so the command never rests on
//   disk.
// - On POSIX, consecutive requests share one connection (ControlPersist,
//   VSH_PERSIST seconds, default 60) through sockets in
//   <key folder>/.vsh-control, used only while that folder is the user's,
//   mode 0700, no symlink, and holds nothing of anyone else;
//   VSH_MULTIPLEX=no turns this off. OpenSSH for Windows has no
//   multiplexing.
// - On failure the last line on standard error is "vsh: <reason>": ssh's
//   last words, or vsh's own. A refused key folder exits 255, as ssh does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include "platform/win32/cmdline.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <thread>

extern char** environ;
#endif

namespace {

constexpr int exit_usage = 2;
constexpr const char* command_variable = "VSH_COMMAND";
constexpr int exit_refused = 255;  // what ssh itself gives for its own failures
constexpr std::size_t sun_path_max = 107;

int fail(std::string_view reason, int code = exit_refused) {
  std::fprintf(stderr, "vsh: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return code;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n\f", 0, 3) != s.npos || s.find('\0') != s.npos;
}

// A path as one quoted word of an ssh configuration: inside double quotes
// its reader takes a backslash before a backslash or a quote as an escape,
// and then expands % sequences.
std::string config_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + '"';
}

// The RemoteCommand keyword takes the rest of its line raw (then expands
// %), but ssh first strips whitespace at both ends, drops leading '=' and
// rejects the line when a quote is left open by its word splitting (quotes
// and backslash escapes, a '#' starting a word ends the check). A command
// that would not come through byte for byte is told apart here.
bool remote_command_carries(std::string_view cmd) {
  if (cmd.empty() || has_line_break(cmd)) return false;
  const std::string_view ends = " \t=";
  if (ends.find(cmd.front()) != ends.npos) return false;
  if (cmd.back() == ' ' || cmd.back() == '\t') return false;
  std::size_t i = 0;
  while (i < cmd.size()) {
    if (cmd[i] == ' ' || cmd[i] == '\t') {
      ++i;
      continue;
    }
    if (cmd[i] == '#') return true;  // the rest is a comment to the check
    char quote = 0;
    for (; i < cmd.size(); ++i) {
      char c = cmd[i];
      if (c == '\\') {
        char n = i + 1 < cmd.size() ? cmd[i + 1] : '\0';
        if (n == '\'' || n == '"' || n == '\\' || (quote == 0 && n == ' ')) ++i;
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      }
    }
    if (quote != 0) return false;
  }
  return true;
}

std::string percent_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A value as it may stand in a one-line message.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

#ifdef _WIN32
constexpr char separators[] = "\\/";
bool is_absolute(std::string_view p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) ||
         (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}
bool is_file(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}
#else
constexpr char separators[] = "/";
bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
#endif

// What the call is to do, from the arguments and the environment.
struct plan {
  std::string key;  // the private key where there is one, else as given
  std::string key_dir;
  std::string port;
  std::string dest;
  std::string command;
  std::string known_hosts;
  std::string control_dir;  // empty: no shared connection
  std::string persist;
};

// Checks what goes into the configuration; a reason when it cannot be used.
std::optional<std::string> make_plan(plan& p) {
  const std::size_t cut = p.key.find_last_of(separators);
  p.key_dir = cut == std::string::npos ? "." : p.key.substr(0, cut == 0 ? 1 : cut);
  if (!is_absolute(p.key_dir)) {
    return "the key folder \"" + shown(p.key_dir) +
           "\" is relative, so its key and known_hosts depend on the current directory (set "
           "CONF_DIR to an absolute path)";
  }
  if (has_line_break(p.key)) return std::string("the key path holds a line break");
  // ssh expands ${NAME} in these paths and has no escape for it.
  if (p.key.find("${") != std::string::npos)
    return "the key path holds \"${\", which ssh would expand";
  if (!all_digits(p.port) || p.port.size() > 5)
    return "the port \"" + shown(p.port) + "\" is not a number";
  if (p.dest.empty() || p.dest[0] == '-' || has_line_break(p.dest)) {
    return std::string("the destination is not user@host");
  }
  if (ends_with(p.key, ".pub")) {
    std::string priv = p.key.substr(0, p.key.size() - 4);
    if (is_file(priv)) p.key = priv;
  }
  p.known_hosts = env("VSH_KNOWN_HOSTS");
  if (p.known_hosts.empty()) {
    p.known_hosts = p.key_dir +
                    (p.key_dir.back() == separators[0] ? "" : std::string(1, separators[0])) +
                    "known_hosts";
  } else if (!is_absolute(p.known_hosts)) {
    return "VSH_KNOWN_HOSTS \"" + shown(p.known_hosts) + "\" is not an absolute path";
  }
  if (has_line_break(p.known_hosts) || p.known_hosts.find("${") != std::string::npos) {
    return std::string("the known_hosts path holds a line break or \"${\"");
  }
  p.persist = env("VSH_PERSIST");
  if (p.persist.empty()) p.persist = "60";
  if (!all_digits(p.persist))
    return "VSH_PERSIST \"" + shown(p.persist) + "\" is not a number of seconds";
  return std::nullopt;
}

// The whole configuration ssh reads. Without a command it is that of a
// private connection master at `master_socket` (the way for a command that
// RemoteCommand cannot carry).
std::string config_text(const plan& p, bool with_command, const std::string& master_socket = {}) {
  std::string c = "# One call of vsh; nothing else is read.\n";
  c += "BatchMode yes\n";
  c += "IdentitiesOnly yes\n";
  c += "IdentityFile " + config_path(p.key) + "\n";
  c += "Port " + p.port + "\n";
  c += "StrictHostKeyChecking yes\n";
  c += "UserKnownHostsFile " + config_path(p.known_hosts) + "\n";
  c += "GlobalKnownHostsFile none\n";
  c += "UpdateHostKeys no\n";
  c += "ConnectTimeout 30\n";
  c += "RequestTTY no\n";
  c += "PermitLocalCommand no\n";
  c += "ProxyCommand none\n";
  c += "ForwardAgent no\n";
  c += "ForwardX11 no\n";
  c += "ClearAllForwardings yes\n";
  if (!master_socket.empty()) {
    // Stopped by vsh after the session; should vsh be killed first (the
    // library stops the client's process group once the reply is in), it
    // goes by itself a few seconds after its last session.
    c += "ControlMaster yes\n";
    c += "ControlPath " + config_path(master_socket) + "\n";
    c += "ControlPersist 5\n";
  } else if (p.control_dir.empty()) {
    c += "ControlMaster no\n";
    c += "ControlPath none\n";
  } else {
    // The folder part quoted and escaped; %C (a digest of the connection)
    // is ssh's to expand.
    std::string dir = config_path(p.control_dir);
    dir.insert(dir.size() - 1, "/%C");
    c += "ControlMaster auto\n";
    c += "ControlPath " + dir + "\n";
    c += "ControlPersist " + p.persist + "\n";
  }
  if (with_command) c += "RemoteCommand " + percent_escaped(p.command) + "\n";
  return c;
}

// ssh's standard error passes through line by line, all but the last line
// as they come; the last one is held so that a failure can end with it as
// vsh's own reason.
class error_relay {
 public:
  void feed(std::string_view chunk) {
    for (char ch : chunk) {
      if (ch == '\n') {
        flush_held();
        held_ = std::move(line_);
        line_.clear();
        has_held_ = true;
      } else {
        line_ += ch;
      }
    }
  }
  void finish(int code) {
    if (!line_.empty()) {
      flush_held();
      held_ = std::move(line_);
      has_held_ = true;
    }
    std::string last = held_;
    while (!last.empty() && (last.back() == '\r' || last.back() == ' ')) last.pop_back();
    if (code == 0) {
      flush_held();
    } else if (!last.empty()) {
      if (last.rfind("vsh: ", 0) == 0) last.erase(0, 5);
      (void)fail(last);
    } else {
      (void)fail("ssh ended with code " + std::to_string(code) + " and said nothing");
    }
    std::fflush(stderr);
  }

 private:
  void flush_held() {
    if (!has_held_) return;
    held_ += '\n';
    std::fwrite(held_.data(), 1, held_.size(), stderr);
    std::fflush(stderr);
    held_.clear();
    has_held_ = false;
  }
  std::string line_;
  std::string held_;
  bool has_held_ = false;
};

#ifndef _WIN32

// ---- POSIX -----------------------------------------------------------------

// Runs before anything else of the program, ahead of every constructor
// (the .preinit_array of the executable): moves the arguments to the heap
// and wipes the originals, which are what /proc/PID/cmdline shows to every
// local user. Linked statically, nothing is loaded before this; main()
// gets the same argv, now pointing at the copies.
void move_arguments(int argc, char** argv, char**) {
  // The command (the last argument) first.
  for (int i = argc - 1; i >= 1; --i) {
    std::size_t n = std::strlen(argv[i]);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) ::_exit(exit_refused);
    std::memcpy(copy, argv[i], n + 1);
    ::explicit_bzero(argv[i], n);
    argv[i] = copy;
  }
}
__attribute__((section(".preinit_array"),
               used)) void (*const wipe_arguments_first)(int, char**, char**) = move_arguments;

// Paths the signal handler removes: a handler can only reach fixed storage.
char g_fifo[PATH_MAX];
char g_dir[PATH_MAX];

void remove_private(int sig) {
  if (g_fifo[0] != '\0') ::unlink(g_fifo);
  if (g_dir[0] != '\0') ::rmdir(g_dir);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string describe_mode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// The key folder decides whom we talk to: it must be ours (or root's) and
// writable by nobody else.
std::optional<std::string> key_dir_problem(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return "the key folder \"" + dir + "\" cannot be read: " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "the key folder \"" + dir + "\" is not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "the key folder \"" + dir + "\" belongs to another user";
  }
  if ((st.st_mode & 022) != 0) {
    return "the key folder \"" + dir + "\" is writable by others (mode " +
           describe_mode(st.st_mode) + ")";
  }
  return std::nullopt;
}

// Whether the control folder can carry shared connections; why not if not.
std::optional<std::string> control_problem(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::string("it cannot be read: ") + std::strerror(errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::string("it cannot be made: ") + std::strerror(errno);
    }
    if (::lstat(dir.c_str(), &st) != 0)
      return std::string("it cannot be read: ") + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != ::geteuid()) return std::string("it belongs to another user");
  if ((st.st_mode & 07777) != 0700)
    return "its mode is " + describe_mode(st.st_mode) + ", not 0700";
  // The socket's name is a digest anyone can compute; whatever another
  // user left in here (while the folder was open) could pose as our master.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::string("it cannot be listed: ") + std::strerror(errno);
  std::optional<std::string> problem;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat es {};
    if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (es.st_uid != ::geteuid()) {
      problem = "\"" + std::string(name) + "\" in it belongs to another user";
      break;
    }
  }
  ::closedir(d);
  return problem;
}

// A folder of our own for the configuration: in XDG_RUNTIME_DIR, TMPDIR or
// /tmp, whichever is first set, provided nobody else can replace what we
// make there (not writable by others, or sticky).
std::optional<std::string> private_base(std::string& base) {
  base = env("XDG_RUNTIME_DIR");
  if (base.empty()) base = env("TMPDIR");
  if (base.empty()) base = "/tmp";
  struct stat st {};
  if (!is_absolute(base) || ::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the temporary folder \"" + base + "\" is not usable";
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "the temporary folder \"" + base + "\" belongs to another user";
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "the temporary folder \"" + base + "\" is writable by others and not sticky";
  }
  return std::nullopt;
}

struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes the configuration into the FIFO once a reader (ssh) has opened
// it; the FIFO (and with `remove_dir` its folder) goes at that moment,
// before the first byte.
void feed_config(const std::string& fifo, const std::string& dir, bool remove_dir,
                 const std::string& text) {
  int fd;
  do {
    fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  ::unlink(fifo.c_str());
  if (remove_dir) ::rmdir(dir.c_str());
  if (fd < 0) return;
  fd_guard guard(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // ssh went away (EPIPE)
    done += static_cast<std::size_t>(n);
  }
}

// Lets a feeder still waiting for a reader finish: we become its reader
// and drop what it writes. Opening blocks only while the FIFO exists and
// no writer has come yet, and the feeder is bound to come.
void release_feeder(const std::string& fifo) {
  int fd;
  do {
    fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  fd_guard guard(fd);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

// Runs "ssh -F <fifo> <args...>" with the configuration fed through the
// FIFO, ssh's standard error through `relay`; its exit code, or -1 with
// `why` set when it could not start.
int run_ssh(const std::string& fifo, const std::string& dir, bool remove_dir,
            const std::string& config, const std::vector<std::string>& tail, error_relay& relay,
            std::string& why) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    why = std::string("cannot make the configuration pipe: ") + std::strerror(errno);
    return -1;
  }
  std::memcpy(g_fifo, fifo.c_str(), fifo.size() + 1);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    why = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::unlink(fifo.c_str());
    return -1;
  }
  fd_guard err_r(err_pipe[0]);
  fd_guard err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&at);
  ::posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&at, &dfl);
  ::posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {"ssh", "-F", fifo};
  args.insert(args.end(), tail.begin(), tail.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawn_error = ::posix_spawnp(&pid, "ssh", &fa, &at, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&at);
  err_w.reset();
  if (spawn_error != 0) {
    why = std::string("cannot start ssh: ") + std::strerror(spawn_error);
    ::unlink(fifo.c_str());
    return -1;
  }

  std::thread feeder(feed_config, fifo, dir, remove_dir, config);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    relay.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  release_feeder(fifo);
  feeder.join();
  ::unlink(fifo.c_str());
  g_fifo[0] = '\0';
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- The multiplexing protocol of OpenSSH (its PROTOCOL.mux), client side:
// the one way to hand a master a command that no configuration line can
// carry.
constexpr std::uint32_t mux_hello = 0x00000001;
constexpr std::uint32_t mux_version = 4;
constexpr std::uint32_t mux_new_session = 0x10000002;
constexpr std::uint32_t mux_terminate = 0x10000005;
constexpr std::uint32_t mux_ok = 0x80000001;
constexpr std::uint32_t mux_permission_denied = 0x80000002;
constexpr std::uint32_t mux_failure = 0x80000003;
constexpr std::uint32_t mux_exit_message = 0x80000004;
constexpr std::uint32_t mux_session_opened = 0x80000006;
constexpr std::uint32_t mux_tty_alloc_fail = 0x80000008;

void put_u32(std::string& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
}
void put_string(std::string& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.append(s);
}
bool get_u32(std::string_view& s, std::uint32_t& v) {
  if (s.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  s.remove_prefix(4);
  return true;
}
std::string get_string(std::string_view& s) {
  std::uint32_t n = 0;
  if (!get_u32(s, n) || n > s.size()) return {};
  std::string out(s.substr(0, n));
  s.remove_prefix(n);
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool send_packet(int fd, const std::string& body) {
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  return write_all(fd, framed + body);
}
bool read_packet(int fd, std::string& body) {
  char len[4];
  if (!read_all(fd, len, 4)) return false;
  std::string_view lv(len, 4);
  std::uint32_t n = 0;
  get_u32(lv, n);
  if (n > 256 * 1024) return false;
  body.assign(n, '\0');
  return read_all(fd, body.data(), n);
}
bool send_fd(int sock, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// A connection to the master at `path` past the greeting; -1 on failure.
int mux_connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  fd_guard guard(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string hello;
  put_u32(hello, mux_hello);
  put_u32(hello, mux_version);
  std::string reply;
  if (!send_packet(fd, hello) || !read_packet(fd, reply)) return -1;
  std::string_view r = reply;
  std::uint32_t type = 0, version = 0;
  if (!get_u32(r, type) || type != mux_hello || !get_u32(r, version) || version != mux_version) {
    return -1;
  }
  guard.fd = -1;
  return fd;
}

// Runs `command` as a session of the master at `path`, on our standard
// handles; its exit code, or -1 with `why` set.
int mux_session(const std::string& path, const std::string& command, std::string& why) {
  fd_guard sock(mux_connect(path));
  if (sock.fd < 0) {
    why = "the connection master did not answer";
    return -1;
  }
  std::string m;
  put_u32(m, mux_new_session);
  put_u32(m, 1);  // request id
  put_string(m, "");
  put_u32(m, 0);            // no terminal
  put_u32(m, 0);            // no X11 forwarding
  put_u32(m, 0);            // no agent forwarding
  put_u32(m, 0);            // not a subsystem
  put_u32(m, 0xffffffffu);  // no escape character
  put_string(m, "");        // terminal type
  put_string(m, command);
  if (!send_packet(sock.fd, m) || !send_fd(sock.fd, 0) || !send_fd(sock.fd, 1) ||
      !send_fd(sock.fd, 2)) {
    why = "the connection master took no session";
    return -1;
  }
  std::string reply;
  bool opened = false;
  while (read_packet(sock.fd, reply)) {
    std::string_view r = reply;
    std::uint32_t type = 0, id = 0, value = 0;
    if (!get_u32(r, type) || !get_u32(r, id)) break;
    if (type == mux_session_opened) {
      opened = true;
    } else if (type == mux_permission_denied || type == mux_failure) {
      why = "the connection master refused the session: " + get_string(r);
      return -1;
    } else if (type == mux_exit_message && get_u32(r, value)) {
      return static_cast<int>(value & 0xff);
    } else if (type != mux_tty_alloc_fail) {
      break;
    }
  }
  why = opened ? "the connection to the server ended without an exit status"
               : "the connection master did not open the session";
  return -1;
}

void mux_stop(const std::string& path) {
  fd_guard sock(mux_connect(path));
  if (sock.fd < 0) return;
  std::string m;
  put_u32(m, mux_terminate);
  put_u32(m, 2);
  std::string reply;
  if (send_packet(sock.fd, m)) (void)read_packet(sock.fd, reply);
  (void)mux_ok;
}

int run(plan& p) {
  if (auto why = key_dir_problem(p.key_dir)) return fail(*why);

  const bool want_mux = env("VSH_MULTIPLEX") != "no";
  const std::string control = p.key_dir + (p.key_dir == "/" ? "" : "/") + ".vsh-control";
  // %C is a 40-digit digest to which ssh adds a 17-byte suffix while it sets
  // the socket up; the whole path must fit the kernel's sun_path, so a deep
  // key folder goes without.
  if (want_mux && control.size() + 1 + 40 + 17 <= sun_path_max) {
    if (auto why = control_problem(control)) {
      std::fprintf(stderr, "vsh: not sharing connections: the control folder \"%s\": %s\n",
                   control.c_str(), why->c_str());
    } else {
      p.control_dir = control;
    }
  }

  std::string base;
  if (auto why = private_base(base)) return fail(*why);
  std::string dir_template = base + (base.back() == '/' ? "" : "/") + "vsh-XXXXXX";
  if (dir_template.size() + 32 >= PATH_MAX) return fail("the temporary folder's path is too long");
  std::vector<char> dir_buf(dir_template.begin(), dir_template.end());
  dir_buf.push_back('\0');
  if (::mkdtemp(dir_buf.data()) == nullptr) {
    return fail("cannot make a private folder in \"" + base + "\": " + std::strerror(errno));
  }
  const std::string dir = dir_buf.data();
  std::memcpy(g_dir, dir.c_str(), dir.size() + 1);
  const std::string fifo = dir + "/config";
  error_relay relay;
  std::string why;

  if (remote_command_carries(p.command)) {
    int code = run_ssh(fifo, dir, true, config_text(p, true), {"--", p.dest}, relay, why);
    ::rmdir(dir.c_str());
    g_dir[0] = '\0';
    if (code < 0) return fail(why, 127);
    relay.finish(code);
    return code;
  }

  // A command RemoteCommand would not carry byte for byte (a quote left
  // open, a space at an end, nothing at all) goes to a private master of
  // this call's own, through the multiplexing protocol.
  const std::string socket = dir + "/m";
  int code = run_ssh(fifo, dir, false, config_text(p, false, socket), {"-f", "-N", "--", p.dest},
                     relay, why);
  if (code != 0) {
    ::rmdir(dir.c_str());
    g_dir[0] = '\0';
    if (code < 0) return fail(why, 127);
    relay.finish(code);
    return code;
  }
  relay.finish(0);
  code = mux_session(socket, p.command, why);
  mux_stop(socket);
  ::unlink(socket.c_str());
  ::rmdir(dir.c_str());
  g_dir[0] = '\0';
  if (code < 0) return fail(why);
  return code;
}

#else

// ---- Windows ---------------------------------------------------------------

std::string find_ssh() {
  char sys[MAX_PATH];
  UINT n = GetSystemDirectoryA(sys, sizeof sys);
  if (n > 0 && n < sizeof sys) {
    std::string system = std::string(sys, n) + "\\OpenSSH\\ssh.exe";
    if (is_file(system)) return system;
  }
  // PATH only: not the current directory, where anyone could leave an ssh.exe.
  std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (is_file(dir + "ssh.exe")) return dir + "ssh.exe";
    }
    start = end + 1;
  }
  return {};
}

struct handle_guard {
  HANDLE h = nullptr;
  handle_guard() = default;
  explicit handle_guard(HANDLE x) : h(x) {}
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;
  ~handle_guard() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The configuration in a new folder of the user's temporary folder (which
// the profile's ACL keeps to the user), removed again on every way out.
class private_config {
 public:
  ~private_config() {
    if (!file_.empty()) DeleteFileA(file_.c_str());
    if (!dir_.empty()) RemoveDirectoryA(dir_.c_str());
  }
  private_config() = default;
  private_config(const private_config&) = delete;
  private_config& operator=(const private_config&) = delete;

  std::optional<std::string> write(const std::string& text) {
    char tmp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n == 0 || n >= sizeof tmp) return std::string("no temporary folder");
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "vsh-%lu-%lu-%d", GetCurrentProcessId(), GetTickCount(),
                    attempt);
      std::string d = std::string(tmp, n) + name;
      if (CreateDirectoryA(d.c_str(), nullptr)) dir_ = d;
    }
    if (dir_.empty()) return std::string("cannot make a private folder");
    std::string f = dir_ + "\\config";
    handle_guard h(CreateFileA(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return std::string("cannot make the configuration file");
    file_ = f;
    DWORD done = 0;
    if (!WriteFile(h.h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) ||
        done != text.size()) {
      return std::string("cannot write the configuration file");
    }
    return std::nullopt;
  }
  const std::string& path() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

int run(plan& p) {
  DWORD attrs = GetFileAttributesA(p.key_dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail("the key folder \"" + p.key_dir + "\" is not a folder");
  }
  std::string ssh = find_ssh();
  if (ssh.empty()) return fail("ssh.exe not found (OpenSSH client)", 127);

  // OpenSSH for Windows has no multiplexing, so a command RemoteCommand
  // would not carry byte for byte goes on ssh.exe's command line, which
  // Windows shows to the user and administrators only.
  const bool carried = remote_command_carries(p.command);
  private_config config;
  if (auto why = config.write(config_text(p, carried))) return fail(*why);

  std::vector<std::string> args = {ssh, "-F", config.path(), "--", p.dest};
  if (!carried) args.push_back(p.command);
  std::string line = vz::win::command_line(args);
  if (line.empty()) return fail("unusable path to ssh.exe", 127);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return fail("cannot make a pipe");
  handle_guard err_r(r), err_w(w);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

  std::fflush(stdout);
  std::fflush(stderr);
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = err_w.h;
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  if (!CreateProcessA(ssh.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return fail("cannot start " + ssh + " (error " + std::to_string(GetLastError()) + ")", 127);
  }
  handle_guard process(pi.hProcess);
  CloseHandle(pi.hThread);
  err_w.reset();

  error_relay relay;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(err_r.h, buf, sizeof buf, &n, nullptr) && n > 0) {
    relay.feed(std::string_view(buf, n));
  }
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 255;
  if (!GetExitCodeProcess(process.h, &code)) code = 255;
  relay.finish(static_cast<int>(code));
  return static_cast<int>(code);
}

// The command line other programs can read: the process's own copy.
void wipe_command_line() {
  if (wchar_t* w = GetCommandLineW()) SecureZeroMemory(w, wcslen(w) * sizeof(wchar_t));
  if (char* a = GetCommandLineA()) SecureZeroMemory(a, std::strlen(a));
}

#endif

}  // namespace

int main(int argc, char** argv) {
  // Copy what we were given, then wipe it: the command may hold a password
  // or tokens, and the argument memory is what others read as our command
  // line (on POSIX the originals went before main, see move_arguments).
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
#ifdef _WIN32
    SecureZeroMemory(argv[i], std::strlen(argv[i]));
#else
    ::explicit_bzero(argv[i], std::strlen(argv[i]));
#endif
  }
#ifdef _WIN32
  wipe_command_line();
  // ssh.exe's error text passes through byte for byte.
  _setmode(_fileno(stderr), _O_BINARY);
#else
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, remove_private);
  ::signal(SIGPIPE, SIG_IGN);  // a reader that went is told by write's EPIPE
#endif
  // The library hands the command over in VSH_COMMAND, which only the
  // user can read; ssh and what it starts have no use for it. A command
  // given as the last argument is for someone calling vsh by hand.
  const char* given = std::getenv(command_variable);
  std::optional<std::string> from_env;
  if (given != nullptr) from_env = given;
#ifdef _WIN32
  SetEnvironmentVariableA(command_variable, nullptr);  // what ssh.exe inherits
#else
  ::unsetenv(command_variable);
#endif
  const bool shape = args.size() >= 6 && args[1] == "-i" && args[3] == "-p";
  if (!shape || args.size() != (from_env ? 6u : 7u)) {
    return fail("usage: vsh -i KEYFILE -p PORT USER@HOST COMMAND", exit_usage);
  }
  plan p;
  p.key = args[2];
  p.port = args[4];
  p.dest = args[5];
  p.command = from_env ? *from_env : args[6];
  if (auto why = make_plan(p)) return fail(*why);
  return run(p);
}
