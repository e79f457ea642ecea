#include "records/records.hpp"

#include <arpa/inet.h>

#include "platform/platform.hpp"

namespace vz {

std::uint32_t be32(std::uint32_t v) { return htonl(v); }
std::uint16_t be16(std::uint16_t v) { return htons(v); }

std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint16_t load_be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void store_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void store_be16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

namespace {
std::optional<std::string> env_value(const char* name) {
  const char* v = plat_getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
}  // namespace

std::optional<std::string> dir_rule1() { return env_value("CONF_DIR"); }

std::optional<std::string> dir_rule2() {
  if (auto d = env_value("CONF_DIR")) return d;
  return env_value("USERPROFILE");
}

std::string dir_rule3() {
  if (auto d = dir_rule2()) return *d;
  return ".";
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir).append("/").append(name);
  return p;
}

}  // namespace vz
