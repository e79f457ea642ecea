// The identity file's password transform, against vectors computed
// independently (Python's hashlib.pbkdf2_hmac and hmac, RFC 5869 Expand by
// hand); every backend must give these bytes. The same vectors are in
// docs/format.md.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "contracts/contracts.hpp"

namespace {

// The span borrows the characters, so the string behind `s` must outlive the call that receives
// it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using out_buf = std::array<std::uint8_t, 512>;

struct vector_case {
  const char* user;
  const char* password;
  // One byte per character of text: "correct horse" has 13 and the suffix 9, hence 22 bytes, and
  // the empty password still gives the suffix's 9.
  std::vector<std::uint8_t> verifier;  // of "<password>#vzid:v2#"
};

const vector_case vectors[] = {
    {"alice", "correct horse", {0xfd, 0xbd, 0x8e, 0x0e, 0xf2, 0x8a, 0xa5, 0x44, 0x26, 0x1c, 0x2e,
                                0x50, 0x39, 0xa2, 0x05, 0x53, 0x6c, 0x51, 0x3e, 0xae, 0x92, 0xf6}},
    // The same password for another user: another verifier.
    {"bob", "correct horse", {0xa9, 0x8a, 0x63, 0x49, 0x70, 0x3e, 0xf3, 0x9c, 0x93, 0x9b, 0xea,
                              0xee, 0xf3, 0xbf, 0x67, 0xee, 0x02, 0x64, 0x2d, 0xb4, 0xc2, 0x94}},
    {"alice", "", {0xc4, 0x08, 0x9c, 0xbc, 0x0e, 0x5d, 0x35, 0xb1, 0x03}},
    // 47 bytes: two HKDF-Expand blocks.
    {"carol",
     "a password long enough for two blocks!",
     {0xc5, 0x42, 0x0e, 0xe4, 0xe5, 0xd8, 0xb6, 0xbc, 0x2c, 0xa3, 0x2d, 0x68,
      0x6b, 0x35, 0x82, 0xd4, 0x08, 0x41, 0xff, 0xba, 0x27, 0x13, 0x92, 0x97,
      0x76, 0x0a, 0x56, 0xd9, 0x4e, 0x18, 0x8e, 0xcc, 0x29, 0x44, 0xc5, 0x75,
      0xaa, 0xa9, 0x16, 0xe3, 0xd5, 0xcf, 0x8d, 0xfa, 0x8c, 0xc4, 0xa9}},
};

TEST(Verifier, KnownAnswersAndNothingWrittenBeyondTheLength) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(std::string(v.user) + "/" + v.password);
    std::string text = std::string(v.password) + std::string(vz::format::verifier_suffix);
    // Checked first, because the same length then drives the call, the range compared and the
    // start of the zero check.
    ASSERT_EQ(text.size(), v.verifier.size());
    out_buf out{};
    ASSERT_EQ(vz::verifier_pbkdf2_hkdf(0, bytes(text), bytes(v.user), text.size(), out), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + text.size()), v.verifier);
    // The buffer started as zeros, so a nonzero byte from here to the end means the function wrote
    // past the requested length.
    for (std::size_t i = text.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  }
}

// Each call breaks one rule: a first argument other than 0, or a length larger than the output.
// They share one buffer, so the single comparison at the end covers them all.
TEST(Verifier, BadArgumentsRefusedWithoutWriting) {
  out_buf out{};
  EXPECT_EQ(vz::verifier_pbkdf2_hkdf(1, bytes("pw"), bytes("u"), 16, out), -1);
  EXPECT_EQ(vz::verifier_pbkdf2_hkdf(-1, bytes("pw"), bytes("u"), 16, out), -1);
  EXPECT_EQ(vz::verifier_pbkdf2_hkdf(0, bytes("pw"), bytes("u"), out.size() + 1, out), -1);
  // The span is cut from the front of `out`, so a 17th byte written past its 16 would land in
  // `out` and fail the last check.
  EXPECT_EQ(vz::verifier_pbkdf2_hkdf(0, bytes("pw"), bytes("u"), 17, std::span(out).first(16)), -1);
  EXPECT_EQ(out, out_buf{});
}

}  // namespace
