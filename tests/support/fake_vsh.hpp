// Test fixture: a fake SSH client first on PATH, scripted per call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vz::test {

// True once the process has ended (or never was); kill_process ends it.
bool process_gone(int pid);
void kill_process(int pid);

// Splits NUL-terminated pieces (how the fake client records its arguments).
std::vector<std::string> split_nul(std::string_view s);

// Reproducible pseudo-random bytes, so a misplaced or dropped byte shows.
std::string noise(std::size_t size, unsigned seed);

// base64 with lines of 64 characters, each ending in "\n".
std::string base64_lines(std::span<const std::uint8_t> bytes);
// What the server-side tool prints for a payload: the reply header with the
// length, the base64 lines and the terminator line ".".
std::string reply_text(std::span<const std::uint8_t> payload);
std::string reply_text(std::string_view payload);

class fake_vsh {
 public:
  // Installs the fake client as "vsh" first on PATH (restored afterwards),
  // with its own FAKE_VSH_DIR. Replies default to nothing.
  fake_vsh();
  ~fake_vsh();
  fake_vsh(const fake_vsh&) = delete;
  fake_vsh& operator=(const fake_vsh&) = delete;

  // Output of call n (1-based; 0 = every call without its own), printed in
  // pieces with `delay_s` seconds between them.
  void reply(int n, const std::vector<std::string>& pieces, double delay_s = 0);
  void reply(int n, std::string_view text) {
    reply(n, std::vector<std::string>{std::string(text)});
  }
  // After its output, call n keeps running (and its output open) for
  // `seconds`.
  void hold(int n, double seconds);
  // Call n starts a helper that holds the output open for `seconds` and
  // outlives the client; helper_pid(n) is its process id (0 before).
  void helper(int n, double seconds);
  int helper_pid(int n) const;
  // Call n exits with `code` after its output (255: what an SSH client says
  // when the connection broke).
  void exit_code(int n, int code);
  // Call n writes "done\n" to `path` as the last thing before it exits.
  void mark_exit(int n, const std::string& path);
  // Call n records the values of these environment variables; env_seen(n)
  // gives them as "NAME=value" lines, "NAME unset" for one it lacked.
  void record_env(int n, const std::vector<std::string>& names);
  std::string env_seen(int n) const;
  // Call n removes `path` before it prints anything; a path ending in '*'
  // removes every file of its folder whose name starts with the rest.
  void remove_first(int n, const std::string& path);
#ifndef _WIN32
  // Shell code sourced for call n (0 = every call without its own).
  void script(int n, std::string_view shell);
#endif

  int calls() const;                           // how many times the client ran
  std::vector<std::string> args(int n) const;  // argv[1..] of call n
  std::string command(int n) const;            // VSH_COMMAND of call n ("" without)
  const std::string& dir() const { return dir_.path(); }

 private:
  temp_dir dir_;
  scoped_env path_;
  scoped_env fake_dir_;
};

// What a channel test needs around it: the fake client, a private
// configuration directory (the key path comes from it), no profile, no trace
// and the default timeout.
struct channel_env {
  fake_vsh vsh;
  temp_dir conf;
  scoped_env conf_dir{"CONF_DIR", conf.path().c_str()};
  scoped_env profile{"USERPROFILE", nullptr};
  scoped_env trace{"QVR_TRACE", "off"};
  scoped_env timeout{"QVR_TIMEOUT", nullptr};
};

}  // namespace vz::test
