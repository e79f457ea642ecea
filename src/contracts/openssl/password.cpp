// The primitives of the identity file's password transform, from libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "contracts/contracts.hpp"

namespace vz {

int pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       int iterations, std::span<std::uint8_t> out) {
  // The OpenSSL call takes int lengths, so a size above INT_MAX would change value in the casts
  // below; it is refused before out is touched.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX)
    return contract_failed;
  // An empty span may carry a null pointer, so a static byte gives libcrypto a valid address; with
  // length 0 it is not read.
  static const char empty = 0;
  const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  static const unsigned char no_salt = 0;
  const unsigned char* s = salt.empty() ? &no_salt : salt.data();
  return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), s,
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1
             ? 0
             : -1;
}

int hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::span<std::uint8_t, sha256_size> out) {
  // Only the key is checked: HMAC takes its length as int, but the data length as size_t.
  if (key.size() > INT_MAX) return contract_failed;
  static const unsigned char none = 0;
  unsigned int length = 0;
  const unsigned char* rc =
      HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
           data.empty() ? &none : data.data(), data.size(), out.data(), &length);
  // HMAC returns null on failure; the length check also confirms that the digest filled out
  // exactly.
  return rc != nullptr && length == sha256_size ? 0 : -1;
}

}  // namespace vz
