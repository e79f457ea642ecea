// The cipher library's one-time preparation and the header key setting.
#include <atomic>
#include <mutex>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

struct readiness {
  std::once_flag once;
  std::mutex key_lock;  // taken only while no key has been taken
  std::atomic<bool> have_key{false};
  bool from_test = false;  // the test seam answers, not the setting
  crypt_key key{};
};

readiness& ready_state() {
  static readiness state;
  return state;
}

}  // namespace

bool header_key_parse(const char* text, crypt_key& key) {
  return hex_decode(text, key, hex_case::any);
}

const crypt_key* crypt_ready() {
  readiness& s = ready_state();
  // call_once, not a flag: hosts may make their first container calls from
  // several threads at once.
  std::call_once(s.once, [] {
    (void)crypt_loadin();  // a failed preparation shows in the cipher calls' results
  });
  if (s.have_key.load(std::memory_order_acquire)) return &s.key;
  // A missing or malformed setting is not remembered: a host may set the key
  // after its first container call (an identify of a plain file needs none).
  // Once taken, the key stays for the life of the process.
  std::lock_guard<std::mutex> lock(s.key_lock);
  if (!s.have_key.load(std::memory_order_relaxed) && !s.from_test) {
    crypt_key key{};
    const char* text = plat_getenv("QVR_HEADER_KEY");
    if (text != nullptr && header_key_parse(text, key)) {
      s.key = key;
      s.have_key.store(true, std::memory_order_release);
    }
  }
  return s.have_key.load(std::memory_order_relaxed) ? &s.key : nullptr;
}

#ifdef VZ_TEST_SEAMS
void crypt_ready_set_for_test(const char* text) {
  (void)crypt_ready();
  readiness& s = ready_state();
  std::lock_guard<std::mutex> lock(s.key_lock);
  crypt_key key{};
  const bool have = text != nullptr && header_key_parse(text, key);
  s.from_test = true;
  s.key = have ? key : crypt_key{};
  s.have_key.store(have, std::memory_order_release);
}
#endif

}  // namespace vz
