// Runs the qvr tool as a user would: its own process, with standard input
// from a string and its two output streams kept apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::test {

struct qvr_run {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

qvr_run run_qvr(const std::vector<std::string>& args, std::string_view input = {});

// Runs qvr, and once the file `ready` exists sends it `sig`. The status is
// the signal's number plus 128 when qvr died of it.
qvr_run run_qvr_and_signal(const std::vector<std::string>& args, std::string_view input,
                           const std::string& ready, int sig);

// Runs qvr, and the first time ready() holds while it runs sends it `sig`
// (ready is asked every millisecond).
qvr_run run_qvr_and_signal_when(const std::vector<std::string>& args,
                                const std::function<bool()>& ready, int sig);

// Runs qvr on a new pseudo-terminal and types `typed` once `prompt` shows.
// Returns everything the terminal showed, and the exit status in status.
qvr_run run_qvr_on_terminal(const std::vector<std::string>& args, std::string_view prompt,
                            std::string_view typed);

}  // namespace vz::test
