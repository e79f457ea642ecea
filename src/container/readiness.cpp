// The cipher library's one-time preparation and the header key setting.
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

void load_key(readiness& s, const char* text) {
  crypt_key key{};
  s.have_key = text != nullptr && header_key_parse(text, key);
  s.key = s.have_key ? key : crypt_key{};
}

}  // namespace

bool header_key_parse(const char* text, crypt_key& key) {
  return hex_decode(text, key, hex_case::any);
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

#ifdef VZ_TEST_SEAMS
void crypt_ready_set_for_test(const char* text) {
  (void)crypt_ready();
  load_key(ready_state(), text);
}
#endif

}  // namespace vz
