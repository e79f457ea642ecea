#include "records/records.hpp"

#include "platform/platform.hpp"

namespace vz {

namespace {
constexpr char hex_digits[] = "0123456789abcdef";

// A digit's value, or no_digit.
constexpr int no_digit = -1;
int hex_value(char c, hex_case accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == hex_case::any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return no_digit;
}
}  // namespace

void hex_encode(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = hex_digits[b >> 4];
    *out++ = hex_digits[b & 15];
  }
}

bool hex_decode(std::string_view text, std::span<std::uint8_t> out, hex_case accepted) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i], accepted) < 0) return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i], accepted) << 4 |
                                       hex_value(text[2 * i + 1], accepted));
  }
  return true;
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

std::optional<std::string> identity_write_dir() { return env_value("CONF_DIR"); }

std::optional<std::string> identity_read_dir() {
  if (auto d = env_value("CONF_DIR")) return d;
  return env_value("USERPROFILE");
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
