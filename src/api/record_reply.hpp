// The shape shared by the exports whose reply is an array of fixed-size
// records: run the command, check the reply is a whole number of records,
// copy at most the caller's capacity.
#pragma once

#include <cstddef>
#include <cstring>

#include "channel/channel.hpp"
#include "codes.hpp"

namespace vz {

// Gives the number of records copied to out; refused (nothing run) for a
// negative max, a null out with room asked for, or a refused command (see
// remote_call); reply_shape for a reply that is not a whole number of
// records (out untouched); or the channel's cause. A negative max is refused
// because, compared as unsigned, it would set no bound on the copy.
template <typename Record>
outcome fetch_records(const char* host, const char* port, const command& cmd, Record* out,
                      int max) {
  if (max < 0 || (out == nullptr && max > 0)) return status::refused;
  payload p;
  status rc = remote_call(host, port, cmd, p);
  if (rc != status::ok) return rc;
  if (p.size() % sizeof(Record) != 0) return status::reply_shape;
  std::size_t n = p.size() / sizeof(Record);
  std::size_t count = n < static_cast<std::size_t>(max) ? n : static_cast<std::size_t>(max);
  if (count > 0) std::memcpy(out, p.data(), count * sizeof(Record));
  return outcome::count(static_cast<int>(count));
}

}  // namespace vz
