// POSIX child process: posix_spawnp with pipes, poll for deadlines.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace vz {

namespace {

// Keeps a pipe end off descriptors 0..2: a host that closed its standard
// descriptors would otherwise get a pipe there, and the dup2 actions below
// would overwrite it or leave it close-on-exec.
int lift_fd(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Both ends close-on-exec, so a child started by another thread of the host
// at the same time inherits neither.
int fd_of(const plat_file& f) { return static_cast<int>(f.native()); }

bool make_pipe(plat_file& read_end, plat_file& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  const int r = lift_fd(p[0]), w = lift_fd(p[1]);
  read_end = plat_file(r < 0 ? plat_file::invalid : r);
  write_end = plat_file(w < 0 ? plat_file::invalid : w);
  return read_end.is_open() && write_end.is_open();
}

class spawn_actions {
 public:
  spawn_actions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~spawn_actions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_;
};

class spawn_attr {
 public:
  spawn_attr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
  ~spawn_attr() {
    if (ok_) ::posix_spawnattr_destroy(&a_);
  }
  spawn_attr(const spawn_attr&) = delete;
  spawn_attr& operator=(const spawn_attr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
  bool ok_;
};

bool set_actions(spawn_actions& fa, int out_w, int in_r) {
  bool ok = fa.ok() && ::posix_spawn_file_actions_adddup2(fa.get(), in_r, 0) == 0 &&
            ::posix_spawn_file_actions_adddup2(fa.get(), out_w, 1) == 0 &&
            ::posix_spawn_file_actions_adddup2(fa.get(), out_w, 2) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the host opened without close-on-exec stay out of the child.
  ok = ok && ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3) == 0;
#endif
  return ok;
}

bool set_attributes(spawn_attr& at) {
  if (!at.ok()) return false;
  // The host's blocked and ignored signals are inherited through exec; the
  // client must start with a clean mask and the default dispositions (an
  // ignored SIGPIPE or SIGTERM would change how it ends).
  sigset_t none;
  sigemptyset(&none);
  sigset_t dfl;
  sigemptyset(&dfl);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD,
                SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&dfl, s);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session of its own: no controlling terminal to prompt on (the client
  // is a hidden helper), and one process group that stop() can kill whole.
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;
  if (::posix_spawnattr_setpgroup(at.get(), 0) != 0) return false;
#endif
  return ::posix_spawnattr_setsigmask(at.get(), &none) == 0 &&
         ::posix_spawnattr_setsigdefault(at.get(), &dfl) == 0 &&
         ::posix_spawnattr_setflags(at.get(), flags) == 0;
}

}  // namespace

// The caller's environment without the variables named in drop or set,
// then those of set as "NAME=value" (kept alive by `storage`).
static std::vector<char*> child_environment(std::span<const std::string_view> drop,
                                            std::span<const proc_env_var> set,
                                            std::vector<std::string>& storage) {
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    for (std::string_view name : drop) dropped = dropped || named(entry, name);
    for (const proc_env_var& v : set) dropped = dropped || named(entry, v.name);
    if (!dropped) env.push_back(*e);
  }
  storage.clear();
  storage.reserve(set.size());
  for (const proc_env_var& v : set) {
    storage.push_back(std::string(v.name) + "=" + std::string(v.value));
    env.push_back(storage.back().data());
  }
  env.push_back(nullptr);
  return env;
}

proc_start plat_process::start(std::span<const std::string> argv,
                               std::span<const std::string_view> drop_env,
                               std::span<const proc_env_var> set_env) {
  stop();
  plat_file out_r, out_w, in_r, in_w;
  if (!make_pipe(out_r, out_w)) return proc_err_out_pipe;
  if (!make_pipe(in_r, in_w)) return proc_err_in_pipe;
  if (argv.empty() || argv.size() >= max_args) return proc_err_spawn;

  std::array<char*, max_args> args{};
  for (std::size_t i = 0; i < argv.size(); ++i) args[i] = const_cast<char*>(argv[i].c_str());

  spawn_actions fa;
  spawn_attr at;
  if (!set_actions(fa, fd_of(out_w), fd_of(in_r)) || !set_attributes(at)) return proc_err_spawn;

  std::vector<std::string> added;
  std::vector<char*> env = child_environment(drop_env, set_env, added);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], fa.get(), at.get(), args.data(), env.data()) != 0) {
    return proc_err_spawn;
  }
  process_ = pid;
  group_ = pid;  // it leads its own session and process group
  // The child's ends close here, so the output pipe reports its end once the
  // child (and whatever it started) has let go of it.
  out_ = std::move(out_r);
  in_ = std::move(in_w);
  return proc_ok;
}

std::int64_t plat_process::read(std::span<std::uint8_t> buf, const plat_deadline& deadline) {
  if (!out_.is_open()) return proc_read_error;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - plat_clock::now());
      if (left.count() <= 0) return proc_read_timeout;
      wait_ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    }
    pollfd p{fd_of(out_), POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return proc_read_error;
    }
    if (r == 0) continue;  // the deadline is checked again above
    ssize_t n = ::read(fd_of(out_), buf.data(), buf.size());
    if (n > 0) return n;
    if (n == 0) return proc_read_end;
    if (errno == EINTR || errno == EAGAIN) continue;
    return proc_read_error;
  }
}

void plat_process::finish(std::chrono::milliseconds grace) {
  out_.close();
  in_.close();
  if (process_ == plat_file::invalid) return;
  const auto pid = static_cast<pid_t>(process_);
  // Watched without reaping: the child stays a zombie, so its pid and with
  // it the group id cannot be reused before the group is killed.
  const auto until = plat_clock::now() + grace;
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || info.si_pid == pid || plat_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
}

void plat_process::stop() {
  out_.close();
  in_.close();
  if (process_ == plat_file::invalid) return;
  const auto pid = static_cast<pid_t>(process_);
  const auto group = static_cast<pid_t>(group_);
  // The child may still run (a timeout, a reply complete before its end) or
  // have left helpers behind; its group goes with it. Killing a child that
  // has already exited is harmless: it stays a zombie until reaped below.
  ::kill(-group, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  process_ = plat_file::invalid;
  group_ = plat_file::invalid;
}

}  // namespace vz
