// Runs the client and turns its output into a payload.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "channel.hpp"
#include "platform/process.hpp"

namespace vz {

// Starts argv (argv[0] found on PATH, no shell) with set_env added to its
// environment (QVR_HEADER_KEY always left out), reads its output through a
// reply_parser and decodes the reply into out. timeout_s bounds the whole
// wait (0: no bound). The child is stopped and reaped before returning.
// Returns ok (out holds the payload) or what kept the reply from arriving.
// How long a client that has delivered its reply may take to exit by itself.
inline constexpr std::chrono::milliseconds client_grace{100};

status exec_capture(std::span<const std::string> argv, std::span<const proc_env_var> set_env,
                    int timeout_s, payload& out);

}  // namespace vz
