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
// error (without the line feed) for standard error and no reply.
struct served {
  std::string reply;
  std::string error;
  bool ok() const { return error.empty(); }
};

// command is SSH_ORIGINAL_COMMAND, ssh_client is SSH_CLIENT ("address port
// port"). A refused command changes nothing in the store.
served serve(store& s, server_clock& clock, std::string_view command, std::string_view ssh_client);

// Login throttling: failures beyond the first few delay the next attempt of
// that user, doubling up to a limit.
inline constexpr std::int32_t free_failures = 3;
inline constexpr std::int64_t first_delay_ms = 1000;
inline constexpr std::int64_t max_delay_ms = 30000;
// An attempt that would have to wait longer than this (many attempts queued)
// is turned away at once.
inline constexpr std::int64_t max_wait_ms = 60000;
std::int64_t login_delay_ms(std::int32_t failures);

// The server setting holding the session lifetime in seconds (default 8 h).
inline constexpr std::string_view session_lifetime_setting = "session_lifetime";
inline constexpr std::int64_t session_lifetime_default = 8 * 3600;

// The store key of a session: a digest of its two tokens.
std::string session_key(std::string_view auth_id, std::string_view auth_code);

}  // namespace zkq
