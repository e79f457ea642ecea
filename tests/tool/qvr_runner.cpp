/*
 * Starts the qvr executable as a child process and turns its end into a qvr_run. Two ways feed it
 * a string as standard input, one of them also sending a signal; the third gives it a terminal and
 * answers a prompt.
 */
#include "tool/qvr_runner.hpp"

#include <chrono>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#ifndef VZ_QVR
#error "VZ_QVR must name the qvr executable"
#endif

namespace vz::test {

namespace {
std::vector<std::string> qvr_argv(const std::vector<std::string>& args) {
  std::vector<std::string> all{VZ_QVR};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// No controlling terminal: the tool must never wait for one here.
child_options no_terminal(std::string_view input) {
  return {.input = std::string(input), .new_session = true};
}

qvr_run result_of(child_result c) { return {c.status(), std::move(c.out), std::move(c.err)}; }
}  // namespace

qvr_run run_qvr(const std::vector<std::string>& args, std::string_view input) {
  return result_of(run_child(qvr_argv(args), no_terminal(input)));
}

qvr_run run_qvr_and_signal(const std::vector<std::string>& args, std::string_view input,
                           const std::string& ready, int sig) {
  child qvr(qvr_argv(args), no_terminal(input));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Collecting output between looks at the file keeps qvr from blocking on a full pipe. The signal
  // follows however the loop ends, even when 30 seconds pass without the file.
  while (!file_exists(ready) && std::chrono::steady_clock::now() < deadline &&
         qvr.collect(std::chrono::milliseconds(20))) {
  }
  qvr.kill(sig);
  return result_of(qvr.wait());
}

qvr_run run_qvr_on_terminal(const std::vector<std::string>& args, std::string_view prompt,
                            std::string_view typed) {
  child qvr(qvr_argv(args), {.terminal = true});
  // If the prompt does not show, nothing is typed, and the result still holds the output for the
  // test to examine.
  if (qvr.read_until(prompt)) qvr.write_input(typed);
  child_result c = qvr.wait(std::chrono::seconds(30));
  // Everything the terminal showed; the status only of a normal exit.
  return {c.exited ? c.code : -1, std::move(c.out), {}};
}

}  // namespace vz::test
