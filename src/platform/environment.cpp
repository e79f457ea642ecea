// The environment, the same for every backend: the C runtime's copy (on
// Win32 too, so what the host sets with the runtime is what is read).
#include <cstdlib>

#include "platform/platform.hpp"

namespace vz {

const char* plat_getenv(const char* name) { return std::getenv(name); }

std::optional<std::string> plat_env_value(const char* name) {
  const char* v = plat_getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace vz
