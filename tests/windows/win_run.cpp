/*
 * Lets the Windows tests find files beside their own program, run a command with its output and
 * errors merged, and copy files, with a failed copy raising an exception.
 */
#include "windows/win_run.hpp"

#include <windows.h>

#include <stdexcept>

#include "support/child.hpp"

namespace vz::test {

std::string exe_dir() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) throw std::runtime_error("GetModuleFileNameA failed");
  std::string p(self, n);
  // The trailing separator is kept, so callers append a file name directly.
  return p.substr(0, p.find_last_of("\\/") + 1);
}

run_result run(const std::vector<std::string>& argv) {
  try {
    child_result c = run_child(argv, {.merge_error = true});
    return {c.exited ? c.code : -1, std::move(c.out)};
  } catch (const std::exception&) {
    return {};
  }
}

void copy_file(const std::string& from, const std::string& to) {
  if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) {
    throw std::runtime_error("cannot copy " + from + " to " + to);
  }
}

}  // namespace vz::test
