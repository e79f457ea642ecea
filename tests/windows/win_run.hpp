// Helpers of the Windows tests: where the test programs are, and running a
// program with its output captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vz::test {

// The folder of the running test program, with a trailing backslash; the
// DLL, vsh.exe and the helper programs are built there.
std::string exe_dir();

struct run_result {
  int exit_code = -1;  // -1: could not be started
  std::string output;  // standard output and error, as one stream
};

// Runs argv (argv[0] a full path) with the command line quoted by the C
// runtime's rules and waits for it to end.
run_result run(const std::vector<std::string>& argv);

// Copies `from` to `to` (binary).
void copy_file(const std::string& from, const std::string& to);

}  // namespace vz::test
