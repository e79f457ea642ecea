// The identity file's password transform, composed from the backend's
// PBKDF2 and HMAC so that every backend computes the same bytes (see
// format_constants.hpp).
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "contracts/contracts.hpp"

namespace vz {

// HKDF-Expand (RFC 5869, section 2.3) with HMAC-SHA256:
//   T(0) = empty, T(i) = HMAC(PRK, T(i-1) || info || i), i = 1..N
// and the output is the first out.size() bytes of T(1) || T(2) || ...
int hkdf_expand_sha256(std::span<const std::uint8_t> prk, std::string_view info,
                       std::span<std::uint8_t> out) {
  if (out.size() > 255 * sha256_size) return contract_failed;
  std::array<std::uint8_t, sha256_size> t{};
  std::vector<std::uint8_t> message;
  message.reserve(sha256_size + info.size() + 1);
  std::size_t done = 0;
  int rc = 0;
  for (unsigned i = 1; done < out.size(); ++i) {
    message.clear();
    if (i > 1) message.insert(message.end(), t.begin(), t.end());
    message.insert(message.end(), info.begin(), info.end());
    message.push_back(static_cast<std::uint8_t>(i));
    if (hmac_sha256(prk, message, t) != 0) {
      rc = -1;
      break;
    }
    std::size_t take = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  secure_wipe(t.data(), t.size());
  secure_wipe(message.data(), message.size());
  return rc;
}

int verifier_pbkdf2_hkdf(int mode, std::span<const std::uint8_t> text,
                         std::span<const std::uint8_t> user, std::size_t length,
                         std::span<std::uint8_t> out) {
  if (mode != 0 || length > out.size() || length > 255 * sha256_size) return contract_failed;
  if (length == 0) return 0;
  std::vector<std::uint8_t> salt(std::begin(format::verifier_salt),
                                 std::end(format::verifier_salt));
  salt.insert(salt.end(), user.begin(), user.end());
  std::array<std::uint8_t, format::verifier_prk_size> prk{};
  int rc = pbkdf2_hmac_sha256(text, salt, format::verifier_iterations, prk);
  if (rc == 0) rc = hkdf_expand_sha256(prk, format::verifier_info, out.first(length));
  secure_wipe(prk.data(), prk.size());
  if (rc != 0) std::fill_n(out.begin(), length, std::uint8_t{0});
  return rc;
}

}  // namespace vz
