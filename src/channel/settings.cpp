// The environment settings of the channel and its client line.
#include <climits>
#include <cstring>

#include "platform/platform.hpp"
#include "remote.hpp"

namespace vz {

namespace {
// Reads the timeout and trace target through plat_getenv on each call, keeping no state, and joins
// the client's command line from its parts. A timeout that is not all digits gives the default.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int channel_timeout_s() {
  const char* v = plat_getenv("QVR_TIMEOUT");
  if (v == nullptr || !is_digits(v)) return channel_timeout_default;
  long long s = 0;
  for (const char* p = v; *p; ++p) {
    s = s * 10 + (*p - '0');
    // Tested after each digit, so s is at most INT_MAX before the next multiplication and cannot
    // overflow: 2147483648 stops here.
    if (s > INT_MAX) return INT_MAX;  // far beyond any wait: as good as none
  }
  return static_cast<int>(s);
}

trace_target channel_trace_target() {
  const char* v = plat_getenv("QVR_TRACE");
  if (v != nullptr && std::strcmp(v, "off") == 0) return trace_target::none;
  if (v != nullptr && std::strcmp(v, "stderr") == 0) return trace_target::standard_error;
  return trace_target::standard_output;
}

bool channel_trace_on() { return channel_trace_target() != trace_target::none; }

std::string client_line(std::string_view key, std::string_view port, std::string_view host,
                        std::string_view command) {
  std::string line;
  // The fixed text takes 20 characters, so 32 leaves room for the whole line in one allocation.
  line.reserve(32 + key.size() + port.size() + host.size() + command.size());
  line.append("vsh -i \"").append(key).append("\" -p ").append(port);
  line.append(" qvrs@").append(host).append(" ").append(command);
  return line;
}

}  // namespace vz
