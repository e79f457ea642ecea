// Names of files placed beside another file: the same for every backend,
// only the limits come from the system.
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace vz {

std::string plat_sibling_path(const std::string& path, std::string_view suffix) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t name_len = path.size() - name_at;
  const std::size_t name_max = plat_name_max(path);
  const std::size_t path_max = plat_path_max();
  // Room for the name: within the name limit and, with the directory before
  // it, below the path limit (which counts the terminator).
  if (suffix.size() >= name_max || name_at + suffix.size() + 1 >= path_max) return {};
  std::size_t room = std::min(name_max - suffix.size(), path_max - 1 - name_at - suffix.size());
  std::size_t keep = std::min(name_len, room);
  if (keep < name_len) {
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(path[name_at + keep]) & 0xc0) == 0x80) --keep;
  }
  if (keep == 0 && name_len > 0) return {};
  std::string out = path.substr(0, name_at + keep);
  out.append(suffix);
  return out;
}

}  // namespace vz
