// Answers one command of the client library, as the forced command of the
// server's SSH account does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace zkq {

// Commands this long or longer are refused.
inline constexpr std::size_t command_max = 8192;

// Time as the login code sees it; tests replace it to watch the waits.
class server_clock {
 public:
  virtual ~server_clock() = default;
  virtual std::int64_t now_ms() = 0;
  virtual void sleep_ms(std::int64_t ms) = 0;
};
server_clock& system_clock();

// What one command produced: the reply for standard output, or a one-line
// error (without the line feed) for standard error and no reply. A reply
// may come with a one-line notice for standard error (a login turned away
// unchecked says why).
struct served {
  std::string reply;
  std::string error;
  std::string notice;
  bool ok() const { return error.empty(); }
};

// What an expired or ended session is told.
inline constexpr std::string_view session_ended = "the session has ended; log in again";

// command is SSH_ORIGINAL_COMMAND, ssh_client is SSH_CLIENT ("address port
// port"). A refused command changes nothing in the store.
served serve(store& s, server_clock& clock, std::string_view command, std::string_view ssh_client);

// Login throttling, per user name and client address: attempts beyond the
// first few since the last good login wait for the one before them plus a
// delay, doubling up to a limit.
inline constexpr std::int32_t free_failures = 3;
inline constexpr std::int64_t first_delay_ms = 1000;
inline constexpr std::int64_t max_delay_ms = 30000;
// An attempt that would have to wait longer than this (many attempts queued)
// is turned away at once.
inline constexpr std::int64_t max_wait_ms = 60000;
// The delay after `failures` attempts, for a first delay of unit_ms (the
// limits scale with it).
std::int64_t login_delay_ms(std::int32_t failures, std::int64_t unit_ms = first_delay_ms);
// The server setting that replaces first_delay_ms (and scales the limits),
// for tests that watch real waits.
inline constexpr std::string_view login_wait_unit_setting = "login_wait_unit_ms";
// Counters of a name and address nobody tried for this long are forgotten.
inline constexpr std::int64_t forget_attempts_ms = std::int64_t{24} * 3600 * 1000;

// The server setting holding the session lifetime in seconds (default 8 h).
inline constexpr std::string_view session_lifetime_setting = "session_lifetime";
inline constexpr std::int64_t session_lifetime_default = 8 * 3600;

// The store key of a session: a digest of its two tokens.
std::string session_key(std::string_view auth_id, std::string_view auth_code);

}  // namespace zkq
