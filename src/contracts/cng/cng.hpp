// The CNG backend's algorithm providers, opened once per process and kept
// for its life: every call of this backend uses them, and closing them while
// the DLL unloads would call into bcrypt.dll under the loader lock.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdint>
#include <span>

namespace vz::cng {

struct algorithms {
  BCRYPT_ALG_HANDLE md5 = nullptr;
  BCRYPT_ALG_HANDLE hmac_sha256 = nullptr;
  BCRYPT_ALG_HANDLE aes_gcm = nullptr;  // chaining mode GCM set
  bool ok = false;                      // all of them open
};

// Opens the providers at the first call (thread-safe), then returns them.
const algorithms& providers();

inline bool ok(NTSTATUS s) { return s >= 0; }

// CNG takes non-const pointers to input it does not change; an empty input
// still needs an address.
inline PUCHAR in(std::span<const std::uint8_t> s) {
  static std::uint8_t none = 0;  // never read: its length is 0
  return s.empty() ? &none : const_cast<PUCHAR>(s.data());
}

}  // namespace vz::cng
