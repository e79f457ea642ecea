// The atomic write, the same for every backend: the whole of the data
// through a placed file (placed.cpp), so a reader sees the old bytes or the
// new ones and never a part.
#include <string>

#include "platform/platform.hpp"

namespace vz {

int plat_write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                           plat_access access) {
  plat_placed_file f(path, access);
  if (!f.is_open()) return atomic_not_created;
  // The umask must not widen or narrow what the caller asked for.
  if (plat_set_access(f.file(), access) != 0) return atomic_not_created;
  if (plat_write_all(f.file(), data) != 0) return atomic_not_written;
  int rc = f.commit();
  if (rc == placed_not_renamed) return atomic_not_created;
  return rc == 0 ? 0 : atomic_not_written;
}

}  // namespace vz
