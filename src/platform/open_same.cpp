// Opening a file only if it is still the one a walk saw, the same for every
// backend on its own open, identity and look at the path.
#include "platform/platform.hpp"

namespace vz {

plat_file plat_open_same(const char* path, unsigned flags, const plat_file_id& expected,
                         bool& replaced) {
  replaced = false;
  plat_file f = plat_open(path, flags | open_no_follow);
  if (!f.is_open()) {
    replaced = plat_names_another(path, expected);
    return f;
  }
  plat_file_id id;
  if (plat_file_id_of(f, id) != 0) {
    f.close();
  } else if (id != expected) {
    f.close();
    replaced = true;
  }
  return f;
}

}  // namespace vz
