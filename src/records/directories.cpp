/*
 * Looks up directories in the environment and joins a file name to one. The key lookup goes
 * through the read lookup, so both try the variables in the same order.
 */
#include "records/directories.hpp"

#include "platform/platform.hpp"

namespace vz {

std::optional<std::string> identity_write_dir() { return plat_env_value("CONF_DIR"); }

std::optional<std::string> identity_read_dir() {
  if (auto d = plat_env_value("CONF_DIR")) return d;
  return plat_env_value("USERPROFILE");
}

std::string ssh_key_dir() {
  if (auto d = identity_read_dir()) return *d;
  return ".";
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir).append("/").append(name);  // Win32 takes '/' as well
  return p;
}

}  // namespace vz
