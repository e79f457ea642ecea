// vsh.exe: the SSH client the library runs on Windows, a thin wrapper over
// the system's OpenSSH client, with the contract of tools/vsh.
// Called as: vsh -i KEYFILE.pub -p PORT qvrs@HOST COMMAND
// Host keys are verified against known_hosts (never accepted blindly), no
// prompt is ever shown, and the command travels as one argument. ssh.exe is
// the system's OpenSSH client (%SystemRoot%\System32\OpenSSH\ssh.exe, found
// through the system directory, not the environment), else the first one on
// PATH.
// VSH_KNOWN_HOSTS may name the known-hosts file (default: ssh's own).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/cmdline.hpp"

namespace {

bool is_file(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string find_ssh() {
  char sys[MAX_PATH];
  UINT n = GetSystemDirectoryA(sys, sizeof sys);
  if (n > 0 && n < sizeof sys) {
    std::string system = std::string(sys, n) + "\\OpenSSH\\ssh.exe";
    if (is_file(system)) return system;
  }
  // PATH only: not the current directory, where anyone could leave an ssh.exe.
  std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (is_file(dir + "ssh.exe")) return dir + "ssh.exe";
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "-i" || std::string(argv[3]) != "-p") {
    std::fputs("usage: vsh -i KEYFILE -p PORT USER@HOST COMMAND\n", stderr);
    return 2;
  }
  std::string key = argv[2];
  // ssh selects the private key beside a given public key.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".pub") == 0) {
    std::string priv = key.substr(0, key.size() - 4);
    if (is_file(priv)) key = priv;
  }
  std::string ssh = find_ssh();
  if (ssh.empty()) {
    std::fputs("vsh: ssh.exe not found (OpenSSH client)\n", stderr);
    return 127;
  }
  std::vector<std::string> args = {ssh,
                                   "-i",
                                   key,
                                   "-p",
                                   argv[4],
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "ConnectTimeout=30"};
  std::string known = env("VSH_KNOWN_HOSTS");
  if (!known.empty()) {
    args.push_back("-o");
    args.push_back("UserKnownHostsFile=" + known);
  }
  args.push_back("--");
  args.push_back(argv[5]);
  args.push_back(argv[6]);

  std::string line = vz::win::command_line(args);
  if (line.empty()) {
    std::fputs("vsh: unusable path to ssh.exe\n", stderr);
    return 127;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // ssh gets this process's standard handles; output and exit code pass
  // through unchanged.
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  if (!CreateProcessA(ssh.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "vsh: cannot start %s (error %lu)\n", ssh.c_str(), GetLastError());
    return 127;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 255;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = 255;
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
