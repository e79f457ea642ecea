#include <string>

#include "store/store.hpp"

namespace zkq {

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string directory_key(std::string_view directory) {
  while (!directory.empty() && is_separator(directory.back())) directory.remove_suffix(1);
  return std::string(directory);
}

std::string directory_of(std::string_view path) {
  std::size_t at = path.find_last_of("/\\");
  if (at == std::string_view::npos) return "";
  return directory_key(path.substr(0, at));
}

}  // namespace zkq
