// Platform layer: a child process whose output is read through a pipe. With
// platform.hpp the only interface to the operating system's process calls;
// posix/process.cpp and win32/process.cpp implement it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace vz {

using plat_clock = std::chrono::steady_clock;
// No deadline: wait as long as the child keeps its output open.
using plat_deadline = std::optional<plat_clock::time_point>;

// Results of plat_process::start; the channel says what each means to a
// caller.
enum class proc_start {
  ok,
  out_pipe_failed,  // the output pipe could not be made
  in_pipe_failed,   // the input pipe could not be made
  spawn_failed,     // the program could not be started
};
inline constexpr proc_start proc_ok = proc_start::ok;
inline constexpr proc_start proc_err_out_pipe = proc_start::out_pipe_failed;
inline constexpr proc_start proc_err_in_pipe = proc_start::in_pipe_failed;
inline constexpr proc_start proc_err_spawn = proc_start::spawn_failed;

// Results of plat_process::read besides a byte count.
inline constexpr std::int64_t proc_read_end = 0;       // the output was closed
inline constexpr std::int64_t proc_read_error = -1;    // reading failed
inline constexpr std::int64_t proc_read_timeout = -2;  // the deadline passed first

// A variable the child gets on top of the caller's environment (replacing
// the caller's own of that name).
struct proc_env_var {
  std::string_view name;
  std::string_view value;
};

// One child process, started without a shell from a program found on PATH.
// Its standard output and error are one pipe read by this object; its
// standard input is a pipe this object holds open and never writes to; no
// other descriptor reaches it. The child runs in a session of its own (no
// controlling terminal, so it cannot prompt), and stop() kills that whole
// process group and reaps the child. Destruction stops, so every path closes
// both pipes and leaves no zombie. On Win32 the same promises hold with a job
// object in place of the process group.
class plat_process {
 public:
  plat_process() = default;
  ~plat_process() { stop(); }
  plat_process(const plat_process&) = delete;
  plat_process& operator=(const plat_process&) = delete;

  // argv[0] names the program. The child gets the caller's environment
  // without the variables named in drop_env, plus those of set_env. Returns
  // proc_ok or a proc_err_ value; on failure nothing is left open or
  // running.
  proc_start start(std::span<const std::string> argv,
                   std::span<const std::string_view> drop_env = {},
                   std::span<const proc_env_var> set_env = {});

  // Waits until output arrives (or ends) or the deadline passes, then reads
  // once into buf. Returns the bytes read (> 0) or a proc_read_ code.
  std::int64_t read(std::span<std::uint8_t> buf, const plat_deadline& deadline);

  // Closes the pipes, kills the child's process group and waits for the
  // child. Safe to call more than once.
  void stop();
  // The same once the child has had up to `grace` to exit by itself (its
  // output no longer read), so that it can end its own work cleanly;
  // whatever of its process group is left is then killed.
  void finish(std::chrono::milliseconds grace);

  bool running() const { return process_ != plat_file::invalid; }

  // Most arguments start() takes, program name included.
  static constexpr std::size_t max_args = 32;

 private:
  // Native values only the backend reads: POSIX keeps the child's pid and
  // its process group id (the same number: the child leads a session of its
  // own); Win32 a process handle and a job object handle holding everything
  // the child starts.
  std::intptr_t process_ = plat_file::invalid;
  std::intptr_t group_ = plat_file::invalid;
  plat_file out_;  // read end of the child's output
  plat_file in_;   // write end of the child's input, never written
};

}  // namespace vz
