// The channel's outcome as the exports that talk to the server return it:
// the decoded length on success, else the export's number for the cause
// (the same in every such export).
#pragma once

#include <cstddef>

#include "api/codes.hpp"
#include "channel/channel.hpp"

namespace vz::test {

inline int channel_number(status st, std::size_t length = 0) {
  return st == status::ok ? static_cast<int>(length) : public_code(export_id::query_file, st);
}

inline int remote_number(const char* host, const char* port, const command& cmd, payload& out) {
  status st = remote_call(host, port, cmd, out);
  return channel_number(st, out.size());
}

}  // namespace vz::test
