// Files placed beside another file: their names and their creation are the
// same for every backend; only the limits, the error codes and the rights
// come from the system.
#include <algorithm>
#include <cstdio>
#include <random>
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

plat_file plat_create_beside(const std::string& path, plat_access access, std::string& temp_path) {
  // A name of our own next to the target, so a rename stays in one file
  // system; unpredictable, so no one can plant a link under it in advance
  // (and one planted anyway is refused, not followed).
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".new%d-%06x", plat_process_id(),
                  static_cast<unsigned>(rd() & 0xffffff));
    temp_path = plat_sibling_path(path, suffix);
    if (temp_path.empty()) return plat_file();
    plat_file f =
        plat_open(temp_path.c_str(),
                  open_read | open_write | open_create | open_exclusive | open_no_follow, access);
    if (f.is_open()) return f;
    if (!plat_open_found_existing()) return plat_file();
  }
  return plat_file();
}

}  // namespace vz
