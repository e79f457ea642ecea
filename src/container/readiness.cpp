// The cipher library's one-time preparation and the header key setting.
#include <array>
#include <mutex>

#include "format.hpp"
#include "records/records.hpp"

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

[[maybe_unused]] void load_key(readiness& s, const char* text) {
  crypt_key key{};
  s.have_key = text != nullptr && header_key_parse(text, key);
  s.key = s.have_key ? key : crypt_key{};
}

void load_settings(readiness& s) {
  crypt_key key{};
  s.have_key = header_key_from_settings(key);
  s.key = s.have_key ? key : crypt_key{};
}

}  // namespace

bool header_key_parse(const char* text, crypt_key& key) {
  return hex_decode(text, key, hex_case::any);
}

bool header_key_read_file(const char* path, crypt_key& key) {
  plat_file f = plat_open(path, open_read | open_regular);
  // A key others may read is no secret any more, and one of another user's
  // making is not the deployment's: neither is taken.
  if (!f.is_open() || plat_private_to_user(f) != 1) return false;
  std::array<std::uint8_t, 65> buf{};
  std::int64_t n = plat_read_full(f, buf);
  bool ok = false;
  if (n > 0 && n < static_cast<std::int64_t>(buf.size())) {
    std::size_t end = static_cast<std::size_t>(n);
    // An editor's line end (and a space or two) after the digits.
    while (end > 0 && (buf[end - 1] == '\n' || buf[end - 1] == '\r' || buf[end - 1] == ' ')) --end;
    buf[end] = 0;
    ok = header_key_parse(reinterpret_cast<const char*>(buf.data()), key);
  }
  buf.fill(0);
  return ok;
}

bool header_key_from_settings(crypt_key& key) {
  if (auto text = plat_env_value("QVR_HEADER_KEY")) return header_key_parse(text->c_str(), key);
  auto path = plat_env_value("QVR_HEADER_KEY_FILE");
  return path && header_key_read_file(path->c_str(), key);
}

const crypt_key* crypt_ready() {
  readiness& s = ready_state();
  // call_once, not a flag: hosts may make their first container calls from
  // several threads at once.
  std::call_once(s.once, [&s] {
    load_settings(s);
    (void)crypt_loadin();  // a failed preparation shows in the cipher calls' results
  });
  return s.have_key ? &s.key : nullptr;
}

#ifdef VZ_TEST_SEAMS
void crypt_ready_set_for_test(const char* text) {
  (void)crypt_ready();
  load_key(ready_state(), text);
}
#endif

}  // namespace vz
