// The primitives of the identity file's password transform, from CNG.
#include <climits>

#include "cng.hpp"
#include "contracts/contracts.hpp"

namespace vz {

// Runs PBKDF2 and HMAC as single CNG calls on the shared HMAC-SHA256 provider and turns their
// status into 0 or a negative value.
int pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       int iterations, std::span<std::uint8_t> out) {
  const cng::algorithms& a = cng::providers();
  // CNG takes the iteration count unsigned, so a negative one would become a huge count in the
  // cast below; zero is refused with it. The sizes are checked because the ULONG casts would cut
  // them: ULONG_MAX + 1 would turn into 0.
  if (!a.ok || iterations <= 0 || password.size() > ULONG_MAX || salt.size() > ULONG_MAX ||
      out.size() > ULONG_MAX) {
    return contract_failed;
  }
  return cng::ok(BCryptDeriveKeyPBKDF2(
             a.hmac_sha256, cng::in(password), static_cast<ULONG>(password.size()), cng::in(salt),
             static_cast<ULONG>(salt.size()), static_cast<ULONGLONG>(iterations), out.data(),
             static_cast<ULONG>(out.size()), 0))
             ? 0
             : -1;
}

int hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::span<std::uint8_t, sha256_size> out) {
  const cng::algorithms& a = cng::providers();
  if (!a.ok || key.size() > ULONG_MAX || data.size() > ULONG_MAX) return contract_failed;
  // One call: the hash object lives only inside it, keyed with this key.
  return cng::ok(BCryptHash(a.hmac_sha256, cng::in(key), static_cast<ULONG>(key.size()),
                            cng::in(data), static_cast<ULONG>(data.size()), out.data(),
                            static_cast<ULONG>(out.size())))
             ? 0
             : -1;
}

}  // namespace vz
