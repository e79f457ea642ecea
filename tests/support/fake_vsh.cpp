/*
 * Stands a scripted fake in for the SSH client and talks to it through files alone. The fixture
 * copies the fake program into its own folder, names that folder in FAKE_VSH_DIR and puts the copy
 * first on PATH. Setters write small files there, which the fake reads as it runs, so they must
 * come before the call they are for; getters read what the fake recorded. The free functions build
 * reply texts and watch or end processes.
 */
#include "support/fake_vsh.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#if !defined(_WIN32) && !defined(VZ_FAKE_VSH_PROGRAM)
#error "VZ_FAKE_VSH_PROGRAM must name the fake client built from fake_vsh_main.cpp"
#endif

namespace vz::test {

namespace fs = std::filesystem;

#ifdef _WIN32
bool process_gone(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  // A process object outlives its process while a handle to it is open, so opening the id is no
  // proof of life; the zero timeout asks without waiting.
  bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

void kill_process(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}
#else
// A zombie waiting for a parent that is not the test counts as ended.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may hold a ')' itself, so the last one counts; the
  // state letter comes two places after it, as the Z in "42 (a) b) Z 1".
  auto close = text.rfind(')');
  return text.empty() ||
         (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

void kill_process(int pid) { ::kill(pid, SIGKILL); }
#endif

// Only a NUL ends a piece: two NULs after "a" give "a" and "", and text after the last NUL is
// dropped.
std::vector<std::string> split_nul(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string noise(std::size_t size, unsigned seed) {
  // The C++ standard fixes this generator's sequence, so a seed gives the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string base64_lines(std::span<const std::uint8_t> bytes) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four 6-bit indexes; absent bytes count as zero and
    // their characters become '='. The single byte 0x4D gives indexes 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    plain += tbl[(v >> 18) & 63];
    plain += tbl[(v >> 12) & 63];
    plain += i + 1 < bytes.size() ? tbl[(v >> 6) & 63] : '=';
    plain += i + 2 < bytes.size() ? tbl[v & 63] : '=';
  }
  std::string out;
  out.reserve(plain.size() + plain.size() / 64 + 1);
  for (std::size_t i = 0; i < plain.size(); i += 64) {
    out.append(plain, i, 64);
    out += '\n';
  }
  return out;
}

std::string reply_text(std::span<const std::uint8_t> payload) {
  std::string s = "response from zkqvrctl(" + std::to_string(payload.size()) + ")\n";
  std::string lines = base64_lines(payload);
  // An empty payload has no base64 lines but still gets a blank one before the terminator.
  s += lines.empty() ? "\n" : lines;
  s += ".\n";
  return s;
}

std::string reply_text(std::string_view payload) {
  return reply_text(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

namespace {
#ifdef _WIN32
// The fake is built as fake\vsh.exe beside the test programs.
std::string fake_program() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string p(self, n < sizeof self ? n : 0);
  return p.substr(0, p.find_last_of("\\/") + 1) + "fake\\vsh.exe";
}

std::string install(const temp_dir& d) {
  std::string bin = d.path() + "\\bin";
  fs::create_directory(bin);
  fs::copy_file(fake_program(), bin + "\\vsh.exe");
  const char* old = std::getenv("PATH");
  return bin + ";" + (old ? old : "");
}
#else
std::string install(const temp_dir& d) {
  std::string bin = d.path() + "/bin";
  fs::create_directory(bin);
  fs::copy_file(VZ_FAKE_VSH_PROGRAM, bin + "/vsh");
  fs::permissions(bin + "/vsh", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  return bin + ":" + (old ? old : "/usr/bin:/bin");
}
#endif
}  // namespace

// Member order matters: dir_ must exist before install fills it, and destruction in reverse puts
// both variables back before the folder goes.
fake_vsh::fake_vsh()
    : path_("PATH", install(dir_).c_str()), fake_dir_("FAKE_VSH_DIR", dir_.path().c_str()) {}

fake_vsh::~fake_vsh() = default;

// The fake plays pieces from number 1 up to the first gap. An empty list for one call leaves no
// first piece, so that call falls back to the reply set with 0.
void fake_vsh::reply(int n, const std::vector<std::string>& pieces, double delay_s) {
  std::string prefix = n == 0 ? dir() + "/out" : dir() + "/out." + std::to_string(n);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    write_file(prefix + "." + std::to_string(k + 1), pieces[k]);
  }
  // Pieces of an earlier, longer reply for the same call must not play.
  for (std::size_t k = pieces.size() + 1; file_exists(prefix + "." + std::to_string(k)); ++k) {
    std::remove((prefix + "." + std::to_string(k)).c_str());
  }
  write_file(prefix + ".delay", std::to_string(delay_s));
}

namespace {
// The fake looks for the numbered file first, so a call's own setting wins even when it is zero:
// hold(2, 0) cancels hold(0, 5) for call 2.
std::string per_call(const std::string& dir, const char* what, int n) {
  return n == 0 ? dir + "/" + what : dir + "/" + what + "." + std::to_string(n);
}
}  // namespace

void fake_vsh::hold(int n, double seconds) {
  write_file(per_call(dir(), "hold", n), std::to_string(seconds));
}

void fake_vsh::exit_code(int n, int code) {
  write_file(per_call(dir(), "exit", n), std::to_string(code));
}

void fake_vsh::helper(int n, double seconds) {
  write_file(per_call(dir(), "helper", n), std::to_string(seconds));
}

int fake_vsh::helper_pid(int n) const {
  return std::atoi(read_file(dir() + "/helper." + std::to_string(n) + ".pid").c_str());
}

void fake_vsh::mark_exit(int n, const std::string& path) {
  write_file(per_call(dir(), "mark", n), path);
}

void fake_vsh::record_env(int n, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += name + "\n";
  write_file(per_call(dir(), "env", n), list);
}

std::string fake_vsh::env_seen(int n) const {
  return read_file(dir() + "/env." + std::to_string(n) + ".seen");
}

void fake_vsh::remove_first(int n, const std::string& path) {
  write_file(per_call(dir(), "remove", n), path);
}

#ifndef _WIN32
// A script takes over the call: the fake records the arguments and command, then becomes bash, so
// replies, holds, marks and exit codes set for that call are not played.
void fake_vsh::script(int n, std::string_view shell) {
  write_file(per_call(dir(), "script", n), shell);
}
#endif

// The fake raises the count before it prints anything, so a call still running is included.
int fake_vsh::calls() const {
  std::string c = read_file(dir() + "/count");
  return c.empty() ? 0 : std::atoi(c.c_str());
}

// Empty both for a call without arguments and for one that has not happened.
std::vector<std::string> fake_vsh::args(int n) const {
  return split_nul(read_file(dir() + "/args." + std::to_string(n)));
}

std::string fake_vsh::command(int n) const {
  return read_file(dir() + "/command." + std::to_string(n));
}

}  // namespace vz::test
