// The algorithm providers of the CNG backend.
#include "cng.hpp"

namespace vz::cng {

namespace {

// Opens the MD5, HMAC-SHA256 and AES providers in turn, stopping at the first failure, then
// switches AES to GCM; ok is set only if every step succeeded.
algorithms open_all() {
  algorithms a;
  bool good = ok(BCryptOpenAlgorithmProvider(&a.md5, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
              ok(BCryptOpenAlgorithmProvider(&a.hmac_sha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                             BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
              ok(BCryptOpenAlgorithmProvider(&a.aes_gcm, BCRYPT_AES_ALGORITHM, nullptr, 0));
  if (good) {
    auto* gcm = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
    good = ok(
        BCryptSetProperty(a.aes_gcm, BCRYPT_CHAINING_MODE, gcm, sizeof(BCRYPT_CHAIN_MODE_GCM), 0));
  }
  a.ok = good;
  return a;
}

}  // namespace

const algorithms& providers() {
  // Runs once, with concurrent first callers waiting; a failed result is kept too, not retried.
  static const algorithms a = open_all();
  return a;
}

}  // namespace vz::cng
