// Remote command channel: every server request is one command run through
// the SSH client "vsh"; the reply header and base64 payload it prints are
// decoded into bytes. This folder owns the command values and builder, the
// client process and its settings (remote.hpp, exec.hpp), reply decoding
// (reply.hpp); this header is all that the layers above see. It carries
// commands and replies only: what an operation sends and where its files go
// belong to the layers above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/status.hpp"
#include "vizedururid.h"

namespace vz {

// Longest client command line, as the equivalent single text
// `vsh -i "<key>" -p <port> qvrs@<host> <command>` (the command itself
// reaches the client through its environment); longer is refused.
inline constexpr std::size_t channel_line_max = 8192;
// Largest payload a reply may declare.
inline constexpr std::size_t channel_payload_max = std::size_t{256} << 20;

// Decoded reply bytes from the platform heap. At least 8 zero bytes follow
// the payload, so it reads as NUL-terminated text. Released on destruction.
class payload {
 public:
  payload() = default;
  ~payload() { reset(); }
  payload(payload&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  payload& operator=(payload&& o) noexcept;
  payload(const payload&) = delete;
  payload& operator=(const payload&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const char* text() const { return data_ ? reinterpret_cast<const char*>(data_) : ""; }
  bool empty() const { return size_ == 0; }

  // Takes ownership of a plat_alloc'd buffer holding size decoded bytes.
  void reset(std::uint8_t* data = nullptr, std::size_t size = 0);
  // Hands the buffer over to the caller (release with plat_free).
  std::uint8_t* release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A command value may not hold a double quote, CR or LF (nor NUL); one
// inside a single-quoted SQL literal may not hold a single quote either.
bool cmd_value_ok(std::string_view v);
bool cmd_sql_value_ok(std::string_view v);

// Builds a command and, beside it, the text shown in the trace line: secrets
// (login tokens) appear there as "***", omitted values (the password) not at
// all. Values are checked as they are added; a forbidden character marks the
// command as refused (ok() false), and remote_call then refuses it without
// running anything.
class command {
 public:
  // Fixed template text, trusted: added to both texts unchecked.
  command& lit(std::string_view s);
  // A value: checked with cmd_value_ok.
  command& val(std::string_view s);
  // A value inside a single-quoted SQL literal: checked with cmd_sql_value_ok.
  command& sql(std::string_view s);
  // A decimal number.
  command& num(long long v);
  // A checked value shown as "***" in the trace.
  command& secret(std::string_view s);
  // A checked value left out of the trace.
  command& omitted(std::string_view s);
  // "<auth_id> <auth_code> " of the login record, both secret.
  command& auth(const login_record& login);

  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }
  const std::string& trace() const { return trace_; }

 private:
  std::string text_;
  std::string trace_;
  bool ok_ = true;
};

// Runs `cmd` on host:port and decodes the reply into out (empty for an empty
// payload). Returns ok; refused for a bad host, port or command (nothing
// run); or what kept the reply from arriving: out_pipe_failed,
// in_pipe_failed, spawn_failed, no_reply, no_memory, timed_out.
status remote_call(const char* host, const char* port, const command& cmd, payload& out);

// Prints one line of the command trace: on standard output, on standard
// error when QVR_TRACE is "stderr", nowhere when it is "off".
void trace_line(std::string_view line);

// Reads a payload as a decimal number the way the server's numbers are read:
// leading white space and a sign allowed, no digits gives 0, the value
// clamped to the int range.
int payload_number(const payload& p);

}  // namespace vz
