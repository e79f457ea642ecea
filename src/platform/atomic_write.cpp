// The atomic write, the same for every backend: a file created beside the
// target, written, flushed and renamed over it, so a reader sees the old
// bytes or the new ones and never a part.
#include <string>

#include "platform/platform.hpp"

namespace vz {

int plat_write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                           plat_access access) {
  std::string tmp;
  plat_file f = plat_create_beside(path, access, tmp);
  if (!f.is_open()) return atomic_not_created;
  // The umask must not widen or narrow what the caller asked for.
  if (plat_set_access(f, access) != 0) {
    f.close();
    plat_remove(tmp.c_str());
    return atomic_not_created;
  }
  bool ok = plat_write_all(f, data) == 0 && plat_sync(f) == 0;
  ok = f.close() == 0 && ok;
  if (!ok || plat_rename(tmp.c_str(), path.c_str()) != 0) {
    plat_remove(tmp.c_str());
    return atomic_not_written;
  }
  plat_sync_dir(path);
  return 0;
}

}  // namespace vz
