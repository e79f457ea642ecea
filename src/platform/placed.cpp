// Write beside, then rename: the one way a file the library or the tool
// writes replaces another, so a reader sees the old file or the complete
// new one, never a part.
#include "platform/platform.hpp"

namespace vz {

plat_placed_file::~plat_placed_file() {
  if (placed_ || temp_.empty()) return;
  file_.close();
  plat_remove(temp_.c_str());
}

int plat_placed_file::commit() {
  if (!file_.is_open()) return plat_error;
  // On disk before it replaces the previous file: what follows (a server's
  // copy deleted, say) may count on it.
  bool ok = plat_sync(file_) == 0;
  ok = file_.close() == 0 && ok;
  if (!ok) return plat_error;
  // Complete on disk, but no file of that name can be made there (a
  // directory of that name, a name too long for the file system).
  if (plat_rename(temp_.c_str(), path_.c_str()) != 0) return placed_not_renamed;
  placed_ = true;
  plat_sync_dir(path_);
  return 0;
}

}  // namespace vz
