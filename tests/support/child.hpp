// A child process owned by the test: a program, or (POSIX) a forked copy of
// the test running a function. Its standard input is fed from a string (or
// held open for the test to write); its output and error are collected. A
// child still running when the object goes is killed and reaped. On Windows
// (tests/windows/child_win32.cpp) a program with its input, output, error
// and exit code; the options marked POSIX and the calls in the POSIX block
// are not there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::test {

struct child_options {
  // POSIX, for a program: "NAME=value" sets a variable, "NAME" alone removes it;
  // the rest of the test's environment is inherited.
  std::vector<std::string> env = {};
  std::string input = {};    // written to standard input, which then ends
  bool hold_input = false;   // POSIX: standard input stays open until close_input()
  bool merge_error = false;  // standard error joins the output
  bool new_session = false;  // POSIX: its own session: no controlling terminal, no Ctrl-C
  bool terminal = false;     // POSIX: on a new pseudo-terminal (output and input are it)
  bool search_path = false;  // POSIX: argv[0] is looked up on PATH
};

struct child_result {
  bool exited = false;  // ended by exit (code), not by a signal
  int code = -1;
  int signal = 0;  // the signal that ended it, 0 if none
  std::string out, err;
  // The exit code, or 128 plus the signal's number, as a shell reports it.
  int status() const { return exited ? code : signal ? 128 + signal : -1; }
};

class child {
 public:
  child(const std::vector<std::string>& argv, child_options options = {});
#ifndef _WIN32
  // A forked copy of this process runs body; what it returns is the exit code.
  child(const std::function<int()>& body, child_options options = {});
#endif
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  int pid() const { return pid_; }

#ifndef _WIN32
  const std::string& out() const { return out_; }  // the output so far

  // Collects output until it holds `text`, it ends or `limit` passes; says
  // whether `text` came.
  bool read_until(std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Collects output for `limit`, or until the child ends (then false).
  bool collect(std::chrono::milliseconds limit);
  void write_input(std::string_view data);  // with hold_input or terminal
  void close_input();
  void kill(int sig);
#endif

  // Feeds the rest of the input, collects everything until the child ends
  // (killing it once `limit` passes) and reaps it.
  child_result wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
#ifdef _WIN32
  child_options options_;
  int pid_ = -1;
  void* process_ = nullptr;  // HANDLE
  void* out_ = nullptr;      // our ends of its output and error pipes
  void* err_ = nullptr;
  void* in_ = nullptr;  // our end of its input pipe
#else
  void start(const std::vector<std::string>* argv, const std::function<int()>* body);
  bool pump(int timeout_ms);  // one round of reading and writing; false once ended
  void reap();

  child_options options_;
  int pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1, pidfd_ = -1;
  std::size_t written_ = 0;
  bool ended_ = false;  // the process is gone (its output is drained)
  int wait_status_ = 0;
  bool reaped_ = false;
  std::string out_, err_;
#endif
};

// Runs argv to its end.
child_result run_child(const std::vector<std::string>& argv, child_options options = {});

}  // namespace vz::test
