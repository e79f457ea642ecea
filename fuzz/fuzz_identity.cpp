// Arbitrary bytes as the identity file of offline login. The input is
//   [flags][password length / 2][password][file]
// and with flag bit 0 the target writes the verifier of the password into
// the file, so that the matching path is reached as often as the others.
// Offline login must then answer exactly as the file says: no verifier (a
// file shorter than the record, or nothing after it) leaves the decision to
// the server; otherwise the stored verifier must be exactly the computed one,
// length included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/contracts.hpp"
#include "fuzz_support.hpp"
#include "identity/identity.hpp"
#include "records/records.hpp"
#include "vizedururid.h"

namespace vz {
// The real transform is PBKDF2 with 600,000 rounds (a fifth of a second a
// call) and HKDF-Expand; this target is about reading the file, so it links this stand-in
// instead (deterministic, the same contract: the first `length` bytes of a
// function of the text). The linker takes this definition and leaves the
// backend's out.
int verifier_pbkdf2_hkdf(int mode, std::span<const std::uint8_t> text,
                         std::span<const std::uint8_t> user, std::size_t length,
                         std::span<std::uint8_t> out) {
  if (mode != 0 || length > out.size()) return -1;
  std::vector<std::uint8_t> salted(user.begin(), user.end());
  salted.insert(salted.end(), text.begin(), text.end());
  md5_digest d;
  alg_md5_buffer(salted, d);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(d[i % 16] + i / 16);
  return 0;
}
}  // namespace vz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = vz::fuzz;
  static const std::string file = [] {
    ::setenv("CONF_DIR", f::scratch_dir().c_str(), 1);
    ::setenv("QVR_TRACE", "off", 1);
    return f::scratch_dir() + "/id-fuzzuser";
  }();
  if (size < 2) return 0;
  const bool make_match = data[0] & 1;
  std::size_t plen = std::size_t{data[1]} * 2;
  if (plen > size - 2) plen = size - 2;
  std::string password(reinterpret_cast<const char*>(data + 2), plen);
  std::string bytes(reinterpret_cast<const char*>(data + 2 + plen), size - 2 - plen);

  // The verifier as the library computes it: password and suffix, at most
  // 512 bytes, zero beyond its length; none for a password over 502.
  constexpr std::size_t rec = sizeof(login_record);
  std::uint8_t verifier[512] = {0};
  bool computable = password.size() <= vz::identity_password_max;
  if (computable) {
    std::string text = password + std::string(vz::format::verifier_suffix);
    const std::string_view user = "fuzzuser";
    vz::verifier_pbkdf2_hkdf(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                             {reinterpret_cast<const std::uint8_t*>(user.data()), user.size()},
                             text.size(), verifier);
  }
  if (make_match && bytes.size() > rec) {
    // The user's own record, so that the check goes on to the verifier.
    constexpr char own[] = "fuzzuser";
    std::memcpy(bytes.data() + offsetof(login_record, username), own, sizeof own);
  }
  if (make_match && computable && bytes.size() > rec) {
    // The record, then exactly the verifier.
    bytes.resize(rec + password.size() + vz::format::verifier_suffix.size());
    std::memcpy(bytes.data() + rec, verifier, bytes.size() - rec);
  }
  f::write_bytes(file, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});

  vz::identity_check want = vz::identity_check::no_file;
  std::size_t n = bytes.size() > rec ? std::min<std::size_t>(bytes.size() - rec, 512) : 0;
  if (n > 0) {
    // Another user's record in this user's file is refused before any
    // password check.
    login_record head;
    std::memcpy(&head, bytes.data(), rec);
    if (vz::text_field(head.username) != "fuzzuser") {
      want = vz::identity_check::foreign;
    } else {
      want = computable && n == password.size() + vz::format::verifier_suffix.size() &&
                     std::memcmp(verifier, bytes.data() + rec, n) == 0
                 ? vz::identity_check::match
                 : vz::identity_check::mismatch;
    }
  }

  login_record untouched;
  std::memset(&untouched, 0xA5, sizeof untouched);
  login_record out = untouched;
  FUZZ_CHECK(vz::identity_verify("fuzzuser", password, out) == want);
  login_record stored;
  if (want == vz::identity_check::match) {
    std::memcpy(&stored, bytes.data(), rec);
    stored.userid = vz::be32s(stored.userid);
    FUZZ_CHECK(std::memcmp(&out, &stored, rec) == 0);
  } else {
    FUZZ_CHECK(std::memcmp(&out, &untouched, rec) == 0);
  }

  // The export agrees; a host the channel refuses keeps the online login
  // from running anything.
  out = untouched;
  int rc = qvrapi_login("-no-host", "22", "fuzzuser", password.c_str(), &out);
  bool clipped = password.find('\0') != std::string::npos || password.size() > 502 ||
                 password.size() + 8 > 504;
  FUZZ_CHECK(clipped || rc == (want == vz::identity_check::match ? 0 : -1));
  return 0;
}
