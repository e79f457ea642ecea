// The CNG backend's shared parts: the algorithm providers, opened once per
// process and kept for its life (they are what every call of this backend
// uses, and closing them while the DLL unloads would call into bcrypt.dll
// under the loader lock), and HMAC-SHA256 with HKDF-SHA256 built on it
// (RFC 5869: not every CNG has a native HKDF, Wine's among them).
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vz::cng {

struct algorithms {
  BCRYPT_ALG_HANDLE md5 = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE hmac_sha256 = nullptr;
  BCRYPT_ALG_HANDLE aes_gcm = nullptr;  // chaining mode GCM set
  bool ok = false;                      // all of them open
};

// Opens the providers at the first call (thread-safe), then returns them.
const algorithms& providers();

inline bool ok(NTSTATUS s) { return s >= 0; }

inline constexpr std::size_t sha256_size = 32;

// HMAC-SHA256 under key of the concatenated parts.
bool hmac_sha256(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, sha256_size> out);

// HKDF-Extract: the pseudorandom key of ikm under salt.
bool hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, sha256_size> prk);
// HKDF-Expand: out.size() bytes (at most 255 * 32) from prk and info.
bool hkdf_expand(std::span<const std::uint8_t, sha256_size> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);

// Bytes of a string constant.
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vz::cng
