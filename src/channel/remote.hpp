// The client command line and the settings the channel reads per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz {

inline constexpr int channel_timeout_default = 120;

// QVR_TIMEOUT in seconds: unset, empty or not a decimal number gives the
// default, 0 means no bound.
int channel_timeout_s();
// Where QVR_TRACE sends the trace line: nowhere for "off", standard error
// for "stderr", else standard output.
enum class trace_target { none, standard_output, standard_error };
trace_target channel_trace_target();
// False when QVR_TRACE is "off".
bool channel_trace_on();

// The client is started as `vsh -i <key> -p <port> qvrs@<host>` and reads
// the remote command from this variable of its environment.
inline constexpr std::string_view client_command_variable = "VSH_COMMAND";

// `vsh -i "<key>" -p <port> qvrs@<host> <command>`: what the trace shows and
// what the length limit is measured on.
std::string client_line(std::string_view key, std::string_view port, std::string_view host,
                        std::string_view command);

}  // namespace vz
