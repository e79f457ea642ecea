#include "tool/qvr_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/fake_vsh.hpp"

#ifndef VZ_QVR
#error "VZ_QVR must name the qvr executable"
#endif

extern char** environ;

namespace vz::test {

namespace {
int wait_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}
}  // namespace

namespace {
pid_t spawn_qvr(const temp_dir& io, const std::vector<std::string>& args, std::string_view input) {
  write_file(io.file("in"), input);
  std::vector<std::string> all{VZ_QVR};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(all);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, io.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, io.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, io.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
  // No controlling terminal: the tool must never wait for one here.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, VZ_QVR, &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) throw std::runtime_error("cannot start " VZ_QVR);
  return pid;
}

qvr_run collect(const temp_dir& io, pid_t pid) {
  qvr_run r;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  r.out = read_file(io.file("out"));
  r.err = read_file(io.file("err"));
  return r;
}
}  // namespace

qvr_run run_qvr(const std::vector<std::string>& args, std::string_view input) {
  temp_dir io;
  return collect(io, spawn_qvr(io, args, input));
}

qvr_run run_qvr_and_signal(const std::vector<std::string>& args, std::string_view input,
                           const std::string& ready, int sig) {
  temp_dir io;
  pid_t pid = spawn_qvr(io, args, input);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!file_exists(ready) && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20000);
  }
  ::kill(pid, sig);
  return collect(io, pid);
}

qvr_run run_qvr_on_terminal(const std::vector<std::string>& args, std::string_view prompt,
                            std::string_view typed) {
  std::vector<std::string> all{VZ_QVR};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(all);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execv(VZ_QVR, argv.data());
    ::_exit(127);
  }
  qvr_run r;
  bool sent = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (!sent && r.out.find(prompt) != std::string::npos) {
      [[maybe_unused]] ssize_t w = ::write(master, typed.data(), typed.size());
      sent = true;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the terminal closed: the tool ended
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  r.status = wait_status(pid);
  return r;
}

}  // namespace vz::test
