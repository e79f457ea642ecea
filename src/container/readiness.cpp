// The cipher library's one-time preparation and the header key setting.
#include <mutex>

#include "container/container.hpp"

namespace vz {

namespace {

struct readiness {
  std::once_flag once;
  bool have_key = false;
  crypt_key key{};
};

readiness& ready_state() {
  static readiness state;
  return state;
}

void load_key(readiness& s, const char* text) {
  crypt_key key{};
  s.have_key = text != nullptr && header_key_parse(text, key);
  s.key = s.have_key ? key : crypt_key{};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool header_key_parse(const char* text, crypt_key& key) {
  crypt_key out{};
  for (std::size_t i = 0; i < 2 * crypt_key_size; ++i) {
    int v = hex_value(text[i]);  // stops at the NUL of a short text
    if (v < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  if (text[2 * crypt_key_size] != '\0') return false;
  key = out;
  return true;
}

const crypt_key* crypt_ready() {
  readiness& s = ready_state();
  // call_once, not a flag: hosts may make their first container calls from
  // several threads at once.
  std::call_once(s.once, [&s] {
    load_key(s, plat_getenv("QVR_HEADER_KEY"));
    (void)crypt_loadin();  // a failed preparation shows in the cipher calls' results
  });
  return s.have_key ? &s.key : nullptr;
}

void crypt_ready_set_for_test(const char* text) {
  (void)crypt_ready();
  load_key(ready_state(), text);
}

}  // namespace vz
