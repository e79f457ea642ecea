// Stand-in for the SSH client in tests, one program for POSIX and Windows
// (there named vsh.exe). Records its arguments (NUL-separated) in
// $FAKE_VSH_DIR/args.N for call N and the remote command (VSH_COMMAND) in
// command.N, then plays what the test set up for that
// call, each file WHAT.N or, without one, WHAT for every call:
//   out.N.K (or out.K), K = 1, 2, ...: printed in order, with the seconds in
//       out.N.delay (or out.delay) between them;
//   remove: a path removed before anything is printed (ending in '*': every
//       file of its folder whose name starts with what comes before);
//   helper: seconds a helper process lives on after the client exits,
//       holding the client's output open; its process id goes to helper.N.pid;
//   env: names of environment variables (one a line) whose values go to
//       env.N.seen as "NAME=value" lines ("NAME unset" when not set);
//   hold: seconds the client keeps running (and its output open) at the end;
//   mark: a path that gets "done\n" as the last thing before the exit;
//   exit: the client's exit code (default 0).
// On POSIX, script.N (or script) is instead sourced by bash, with n set (the
// command still in VSH_COMMAND).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string dir;

std::string slurp(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

// WHAT.N if the test made one for this call, else WHAT.
std::string setting(const std::string& what, int n, bool* found = nullptr) {
  bool own = false;
  std::string v = slurp(dir + "/" + what + "." + std::to_string(n), &own);
  if (own) {
    if (found) *found = true;
    return v;
  }
  return slurp(dir + "/" + what, found);
}

void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

#ifdef _WIN32
// A copy of this program that inherits the output and outlives the client.
int start_helper(const std::string& seconds, int n) {
  char self[MAX_PATH];
  DWORD len = GetModuleFileNameA(nullptr, self, sizeof self);
  if (len == 0 || len >= sizeof self) return -1;
  SetEnvironmentVariableA("FAKE_VSH_HELPER", seconds.c_str());
  std::string line = "\"" + std::string(self) + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("FAKE_VSH_HELPER", nullptr);
  if (!ok) return -1;
  put(dir + "/helper." + std::to_string(n) + ".pid", std::to_string(pi.dwProcessId));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
#else
int start_helper(const std::string& seconds, int n) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sleep_s(std::atof(seconds.c_str()));
    ::_exit(0);
  }
  put(dir + "/helper." + std::to_string(n) + ".pid", std::to_string(pid));
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (const char* helper = std::getenv("FAKE_VSH_HELPER")) {
    sleep_s(std::atof(helper));
    return 0;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const char* d = std::getenv("FAKE_VSH_DIR");
  if (d == nullptr || *d == '\0') {
    std::fputs("FAKE_VSH_DIR is not set\n", stderr);
    return 2;
  }
  dir = d;
  const int n = std::atoi(slurp(dir + "/count").c_str()) + 1;
  put(dir + "/count", std::to_string(n));
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += argv[i];
    args += '\0';
  }
  put(dir + "/args." + std::to_string(n), args);
  // The remote command, which the library hands over in the environment.
  if (const char* command = std::getenv("VSH_COMMAND")) {
    put(dir + "/command." + std::to_string(n), command);
  }

#ifndef _WIN32
  for (const std::string& s : {dir + "/script." + std::to_string(n), dir + "/script"}) {
    if (!exists(s)) continue;
    std::vector<std::string> a = {"bash", "-c", "n=$1; shift; . \"$0\"", s, std::to_string(n)};
    for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
    std::vector<char*> p;
    for (auto& x : a) p.push_back(x.data());
    p.push_back(nullptr);
    ::execv("/bin/bash", p.data());
    return 127;
  }
#endif

  bool found = false;
  std::istringstream names(setting("env", n, &found));
  if (found) {
    std::string seen, name;
    while (std::getline(names, name)) {
      const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
      seen += v ? name + "=" + v + "\n" : name + " unset\n";
    }
    put(dir + "/env." + std::to_string(n) + ".seen", seen);
  }
  std::string remove = setting("remove", n, &found);
  if (found && !remove.empty() && remove.back() == '*') {
    const std::filesystem::path pattern(remove.substr(0, remove.size() - 1));
    const std::string prefix = pattern.filename().string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(pattern.parent_path(), ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
  } else if (found) {
    std::remove(remove.c_str());
  }

  std::string prefix = dir + "/out." + std::to_string(n);
  if (!exists(prefix + ".1")) prefix = dir + "/out";
  const double delay = std::atof(slurp(prefix + ".delay").c_str());
  for (int k = 1;; ++k) {
    bool piece = false;
    std::string text = slurp(prefix + "." + std::to_string(k), &piece);
    if (!piece) break;
    if (k > 1) sleep_s(delay);
    print(text);
  }

  std::string helper = setting("helper", n, &found);
  if (found && start_helper(helper, n) != 0) return 3;
  sleep_s(std::atof(setting("hold", n).c_str()));
  std::string mark = setting("mark", n, &found);
  if (found) put(mark, "done\n");
  return std::atoi(setting("exit", n).c_str());
}
