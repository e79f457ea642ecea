// Algorithm providers, HMAC-SHA256 and HKDF-SHA256 on CNG.
#include <algorithm>
#include <climits>
#include <string_view>

#include "cng.hpp"
#include "contracts/contracts.hpp"

namespace vz::cng {

namespace {

algorithms open_all() {
  algorithms a;
  bool ok = cng::ok(BCryptOpenAlgorithmProvider(&a.md5, BCRYPT_MD5_ALGORITHM, nullptr, 0)) &&
            cng::ok(BCryptOpenAlgorithmProvider(&a.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            cng::ok(BCryptOpenAlgorithmProvider(&a.hmac_sha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
            cng::ok(BCryptOpenAlgorithmProvider(&a.aes_gcm, BCRYPT_AES_ALGORITHM, nullptr, 0));
  if (ok) {
    ok = cng::ok(
        BCryptSetProperty(a.aes_gcm, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0));
  }
  a.ok = ok;
  return a;
}

// CNG takes non-const pointers to input it does not change.
PUCHAR in(std::span<const std::uint8_t> s) {
  static std::uint8_t none = 0;  // never read: its length is 0
  return s.empty() ? &none : const_cast<PUCHAR>(s.data());
}

}  // namespace

const algorithms& providers() {
  static const algorithms a = open_all();
  return a;
}

bool hmac_sha256(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, sha256_size> out) {
  const algorithms& a = providers();
  if (!a.ok || key.size() > ULONG_MAX) return false;
  BCRYPT_HASH_HANDLE h = nullptr;
  bool good = ok(
      BCryptCreateHash(a.hmac_sha256, &h, nullptr, 0, in(key), static_cast<ULONG>(key.size()), 0));
  for (auto part : parts) {
    if (!good) break;
    good = part.size() <= ULONG_MAX &&
           ok(BCryptHashData(h, in(part), static_cast<ULONG>(part.size()), 0));
  }
  good = good && ok(BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0));
  if (h != nullptr) BCryptDestroyHash(h);
  if (!good) secure_wipe(out.data(), out.size());
  return good;
}

bool hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, sha256_size> prk) {
  // No salt means a salt of HashLen zero bytes.
  const std::uint8_t zeros[sha256_size] = {};
  return hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zeros) : salt, {ikm}, prk);
}

bool hkdf_expand(std::span<const std::uint8_t, sha256_size> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  if (out.size() > 255 * sha256_size) return false;
  std::uint8_t t[sha256_size];
  std::size_t t_len = 0;  // T(0) is empty
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    if (!hmac_sha256(prk, {std::span<const std::uint8_t>(t, t_len), info, {&counter, 1}}, t)) {
      secure_wipe(out.data(), out.size());
      return false;
    }
    t_len = sizeof t;
    const std::size_t n = std::min(sizeof t, out.size() - done);
    std::copy_n(t, n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  secure_wipe(t, sizeof t);
  return true;
}

}  // namespace vz::cng
