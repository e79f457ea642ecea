// The identity file's password transform: PBKDF2-HMAC-SHA256 on CNG.
#include <algorithm>
#include <climits>

#include "cng.hpp"
#include "contracts/contracts.hpp"

namespace vz {

int alg_des_encrypt(int mode, std::span<const std::uint8_t> text, std::size_t length,
                    std::span<std::uint8_t> out) {
  if (mode != 0 || length > out.size() || text.size() > ULONG_MAX || length > ULONG_MAX) return -1;
  if (length == 0) return 0;
  const cng::algorithms& a = cng::providers();
  static std::uint8_t none = 0;  // never read: its length is 0
  if (!a.ok || !cng::ok(BCryptDeriveKeyPBKDF2(
                   a.hmac_sha256, text.empty() ? &none : const_cast<PUCHAR>(text.data()),
                   static_cast<ULONG>(text.size()), const_cast<PUCHAR>(format::verifier_salt),
                   sizeof format::verifier_salt, format::verifier_iterations, out.data(),
                   static_cast<ULONG>(length), 0))) {
    std::fill_n(out.begin(), length, std::uint8_t{0});
    return -1;
  }
  return 0;
}

}  // namespace vz
