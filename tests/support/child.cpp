/*
 * Starts a program or a forked copy of the test and exchanges data with it over pipes or a
 * pseudo-terminal. start() sets up the descriptors, and after that pump() does the work: each
 * round polls them, feeds options_.input from written_ onward, appends what arrives to out_ and
 * err_, and sets ended_ once the child is gone. read_until(), collect(), write_input() and wait()
 * are loops around pump() that differ in when they stop. wait() comes last, since it reaps the
 * process and moves the collected text into its result.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace vz::test {

namespace {

// Sets the descriptor to -1, so closing twice is harmless and poll() skips the entry from then on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Close-on-exec keeps these ends out of programs started later; the copies dup2() makes on 0, 1
// and 2 do not carry the flag and survive the exec.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The test's environment with the options' changes.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  // Inherited entries named in a change are dropped first, then the changes that contain '=' are
  // added. With A=1 and B=2 inherited, the changes "A=5" and "B" leave only A=5.
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& c : changes) {
      changed = changed || std::string_view(c).substr(0, c.find('=')) == name;
    }
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

// The result points into the strings, which must therefore outlive it unchanged. The closing null
// is the end mark that exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writes without the test dying of SIGPIPE when the child has stopped
// reading; a SIGPIPE this write raises is taken back, so none stays pending.
ssize_t write_quietly(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending is not this write's own, so it is left in place.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0 && errno == EPIPE && !was_pending) {
    const timespec zero{};
    // The zero timeout makes this take the pending signal without ever waiting for one.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
    // sigtimedwait() may have changed errno, and pump() decides by it whether to close the input.
    errno = EPIPE;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

child::child(const std::vector<std::string>& argv, child_options options)
    : options_(std::move(options)) {
  if (argv.empty()) throw std::invalid_argument("child: no program");
  start(&argv, nullptr);
}

child::child(const std::function<int()>& body, child_options options)
    : options_(std::move(options)) {
  start(nullptr, &body);
}

// Exactly one of argv and body is set. Only the parent returns from here; the child ends in exec
// or _exit.
void child::start(const std::vector<std::string>* argv, const std::function<int()>* body) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> args = argv ? *argv : std::vector<std::string>{};
  std::vector<std::string> envs = environment(options_.env);
  std::vector<char*> argp = pointers(args), envp = pointers(envs);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  std::fflush(nullptr);  // nothing buffered is written twice
  if (options_.terminal) {
    // The one master descriptor serves both directions, so in and err stay at -1 and the parent's
    // code below skips them.
    pid_ = ::forkpty(&out[0], nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
  } else {
    make_pipe(in);
    make_pipe(out);
    if (!options_.merge_error) make_pipe(err);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (options_.new_session) ::setsid();
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(options_.merge_error ? out[1] : err[1], 2);
      // A forked body does not exec: the parent's ends must not stay open here.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        // Leaves the standard streams alone and also passes over the -1 entries of an unused error
        // pipe.
        if (fd > 2) ::close(fd);
      }
    }
  }
  if (pid_ == 0) {
    if (body) {
      int rc = (*body)();
      // _exit skips the parent's exit handlers and static destructors, which this copy must not
      // run; hence the explicit flush.
      std::fflush(nullptr);
      ::_exit(rc);
    }
    if (options_.search_path) {
      ::execvpe(argp[0], argp.data(), envp.data());
    } else {
      ::execve(argp[0], argp.data(), envp.data());
    }
    ::_exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, reading the output
  // would never reach its end.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // pump() reads until EAGAIN, so a blocking descriptor would hang it.
  set_nonblocking(in_);
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
  // Ready once the child has exited, even while something it started still
  // holds its output open.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // With nothing to send, the child sees the end of its input at once.
  if (!options_.terminal && !options_.hold_input && options_.input.empty()) close_fd(in_);
}

child::~child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Reaped even after SIGKILL, so that no zombie is left behind.
    reap();
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
}

void child::write_input(std::string_view data) {
  // Returns once all the data is written or the child has ended. Output is collected in the same
  // rounds, so a child blocked on a full output pipe cannot deadlock with this call.
  options_.input.append(data);
  while (!ended_ && written_ < options_.input.size() && pump(-1)) {
  }
}

void child::close_input() {
  options_.hold_input = false;
  // Input still unsent stays queued; pump() closes the descriptor after writing the last of it.
  if (written_ == options_.input.size()) close_fd(in_);
}

void child::kill(int sig) {
  // Until it is reaped, the pid still belongs to this child; afterwards the system may give it to
  // another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool child::pump(int timeout_ms) {
  // Without a pidfd and with both outputs closed, nothing is left that could wake the poll below.
  if (!ended_ && pidfd_ < 0 && out_fd_ < 0 && err_fd_ < 0) ended_ = true;
  if (ended_) return false;
  const int input_fd = options_.terminal ? out_fd_ : in_;
  const bool pending = input_fd >= 0 && written_ < options_.input.size();
  // poll() ignores negative descriptors, so closed streams drop out. POLLOUT is asked for only
  // while input is pending, because a writable pipe would otherwise make every poll return at
  // once.
  pollfd fds[4] = {{out_fd_, POLLIN, 0},
                   {err_fd_, POLLIN, 0},
                   {pending ? input_fd : -1, POLLOUT, 0},
                   {pidfd_, POLLIN, 0}};
  if (::poll(fds, 4, timeout_ms) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  auto drain = [](int& fd, std::string& to) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        to.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more for now; else its end (EIO is a terminal's).
      if (n == 0 || errno != EAGAIN) close_fd(fd);
      return;
    }
  };
  // Any event counts, not just POLLIN: a hang-up or error is also reported here, and the read then
  // finds the end.
  if (fds[0].revents) drain(out_fd_, out_);
  if (fds[1].revents) drain(err_fd_, err_);
  if (fds[2].revents && input_fd >= 0 && written_ < options_.input.size()) {
    // A pipe may take only part of the data; written_ keeps the place for the next round.
    ssize_t n = write_quietly(input_fd, std::string_view(options_.input).substr(written_));
    if (n > 0) written_ += static_cast<std::size_t>(n);
    // The child has stopped reading, so the rest of the input is given up. On a terminal the
    // descriptor is also the output and stays open.
    if (n < 0 && errno != EAGAIN && errno != EINTR && !options_.terminal) close_fd(in_);
  }
  if (!options_.terminal && !options_.hold_input && written_ == options_.input.size()) {
    close_fd(in_);
  }
  if (fds[3].revents) {
    // It has exited: what it wrote is there now; what outlives it is not waited for.
    if (out_fd_ >= 0) drain(out_fd_, out_);
    if (err_fd_ >= 0) drain(err_fd_, err_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    ended_ = true;
  } else if (pidfd_ < 0 && out_fd_ < 0 && err_fd_ < 0) {
    ended_ = true;  // no pidfd here: the end of its output stands for its end
  }
  return !ended_;
}

bool child::read_until(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also stops when both outputs are closed, since no more text can come even if the process
    // still runs. The text is searched for once more because the last round may have brought it.
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0) ||
        !pump(static_cast<int>(left.count()))) {
      return out_.find(text) != std::string::npos;
    }
  }
  return true;
}

bool child::collect(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // True means the time ran out with the child still running.
    if (left.count() <= 0) return !ended_;
    if (!pump(static_cast<int>(left.count()))) return false;
  }
}

void child::reap() {
  while (::waitpid(pid_, &wait_status_, 0) < 0) {
    if (errno != EINTR) {
      // Marks the status as unknown; wait() then reports neither an exit nor a signal, and
      // status() gives -1.
      wait_status_ = -1;
      break;
    }
  }
  reaped_ = true;
}

// Without a limit this blocks until the child ends, so if hold_input is set and the child reads to
// the end of its input, close_input() must come first.
child_result child::wait(std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(0));
  bool killed = false;
  for (;;) {
    int timeout = -1;
    if (limit && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(SIGKILL);
        // After the kill, the timeout stays at -1 and the loop goes on until pump() sees the end,
        // so output written before the kill is still collected.
        killed = true;
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    if (!pump(timeout)) break;
  }
  if (!reaped_) reap();
  child_result r;
  if (wait_status_ != -1 && WIFEXITED(wait_status_)) {
    r.exited = true;
    r.code = WEXITSTATUS(wait_status_);
  } else if (wait_status_ != -1 && WIFSIGNALED(wait_status_)) {
    r.signal = WTERMSIG(wait_status_);
  }
  r.out = std::move(out_);
  r.err = std::move(err_);
  return r;
}

child_result run_child(const std::vector<std::string>& argv, child_options options) {
  return child(argv, std::move(options)).wait();
}

}  // namespace vz::test
