// The identity file's password transform: PBKDF2-HMAC-SHA256.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "contracts/contracts.hpp"

namespace vz {

int alg_des_encrypt(int mode, std::span<const std::uint8_t> text, std::size_t length,
                    std::span<std::uint8_t> out) {
  if (mode != 0 || length > out.size() || text.size() > INT_MAX || length > INT_MAX) return -1;
  if (length == 0) return 0;
  static const char empty = 0;
  const char* pass = text.empty() ? &empty : reinterpret_cast<const char*>(text.data());
  const int ok = PKCS5_PBKDF2_HMAC(pass, static_cast<int>(text.size()), format::verifier_salt,
                                   sizeof format::verifier_salt, format::verifier_iterations,
                                   EVP_sha256(), static_cast<int>(length), out.data());
  if (ok != 1) {
    std::fill_n(out.begin(), length, std::uint8_t{0});
    return -1;
  }
  return 0;
}

}  // namespace vz
