// The master's side of OpenSSH's connection multiplexing protocol (its
// PROTOCOL.mux), as far as the fake masters of vsh's tests and benchmark
// speak it: the listening socket where ssh would leave one, its packets and
// the descriptors a client hands over. What a fake master answers is its
// own. POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vz::test::mux {

constexpr std::uint32_t hello = 0x00000001;  // with the protocol version
constexpr std::uint32_t version = 4;
constexpr std::uint32_t new_session = 0x10000002;
constexpr std::uint32_t alive_check = 0x10000004;
constexpr std::uint32_t failure = 0x80000003;         // request id, reason
constexpr std::uint32_t exit_message = 0x80000004;    // session id, exit value
constexpr std::uint32_t alive = 0x80000005;           // request id, master's pid
constexpr std::uint32_t session_opened = 0x80000006;  // request id, session id

// Big-endian numbers and length-prefixed strings, as every field is sent.
void put_u32(std::string& b, std::uint32_t v);
void put_string(std::string& b, std::string_view s);
// The number at `at` in `b` (0 where `b` ends first).
std::uint32_t u32_at(std::string_view b, std::size_t at);
// The string at `at` in `b`, `at` moved past it.
std::string get_string(std::string_view b, std::size_t& at);

// One packet (its length, then `body`) on the connection `c`; whether it
// all went.
bool send_packet(int c, std::string_view body);
// A packet of numbers alone, such as {mux::session_opened, id, 1}.
bool send_packet(int c, std::initializer_list<std::uint32_t> words);
// The next packet's body; false when the connection ends first or the
// packet is longer than any a client sends (64 KiB).
bool read_packet(int c, std::string& body);
// A descriptor the client passed (one byte with SCM_RIGHTS); -1 if none came.
int receive_fd(int c);

// A stream socket bound at `path`, close-on-exec and not yet listening (the
// caller may first give it away); -1 when it cannot be made.
int bind_socket(const std::string& path);

// The name the ssh at `ssh` (or found on PATH) gives the connection to
// `destination` at `port` (%C of ControlPath): where its master would
// listen, and what anyone can compute. Empty if ssh does not say.
std::string control_name(const std::string& ssh, const std::string& port,
                         const std::string& destination);

}  // namespace vz::test::mux
