#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>

#include "contracts/contracts.hpp"

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using out_buf = std::array<std::uint8_t, 512>;

// PBKDF2-HMAC-SHA256, 600000 iterations, salt "vizedururid/id/1", computed
// independently (Python hashlib). Identity files written by earlier builds
// verify only while this holds.
constexpr std::uint8_t horse64[64] = {
    0xed, 0x3a, 0xa9, 0x3e, 0xd3, 0xc4, 0x9d, 0xd0, 0x69, 0xbf, 0xa5, 0x8b, 0xc0, 0x19, 0x13, 0x75,
    0x81, 0x27, 0x40, 0x16, 0xbe, 0x40, 0xa2, 0x60, 0x90, 0xe4, 0xab, 0xa2, 0x28, 0xf6, 0x2b, 0xfa,
    0xc4, 0xf3, 0x8f, 0xbe, 0x6e, 0xf1, 0xb8, 0x70, 0x89, 0x1b, 0x20, 0x32, 0x9d, 0x18, 0x56, 0x9e,
    0xf4, 0xd6, 0xf2, 0xa2, 0x61, 0xbc, 0x92, 0xfc, 0x6f, 0x43, 0xb1, 0x0a, 0x97, 0xf0, 0x33, 0x88};

TEST(DesEncrypt, KnownAnswerAndOnlyFirstLengthBytesWritten) {
  out_buf out{};
  ASSERT_EQ(vz::alg_des_encrypt(0, bytes("correct horse"), 64, out), 0);
  EXPECT_EQ(std::memcmp(out.data(), horse64, 64), 0);
  for (std::size_t i = 64; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;

  // The verifier length is password length + 9, so any length must give the
  // prefix of a longer result (PBKDF2 blocks do not depend on the length).
  out_buf shorter{};
  ASSERT_EQ(vz::alg_des_encrypt(0, bytes("correct horse"), 22, shorter), 0);
  EXPECT_EQ(std::memcmp(shorter.data(), horse64, 22), 0);
  for (std::size_t i = 22; i < shorter.size(); ++i) ASSERT_EQ(shorter[i], 0) << i;
}

TEST(DesEncrypt, DeterministicAndTextSensitive) {
  out_buf a{}, b{}, c{}, e{};
  ASSERT_EQ(vz::alg_des_encrypt(0, bytes("s3cret-suffix9"), 23, a), 0);
  ASSERT_EQ(vz::alg_des_encrypt(0, bytes("s3cret-suffix9"), 23, b), 0);
  ASSERT_EQ(vz::alg_des_encrypt(0, bytes("s3cret-suffix8"), 23, c), 0);
  ASSERT_EQ(vz::alg_des_encrypt(0, {}, 8, e), 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const std::uint8_t empty8[8] = {0x87, 0x4d, 0x6b, 0x9b, 0x9f, 0xe1, 0x8a, 0x1a};
  EXPECT_EQ(std::memcmp(e.data(), empty8, 8), 0);
}

TEST(DesEncrypt, BadArgumentsRefusedWithoutWriting) {
  out_buf out{};
  EXPECT_EQ(vz::alg_des_encrypt(1, bytes("pw"), 16, out), -1);
  EXPECT_EQ(vz::alg_des_encrypt(-1, bytes("pw"), 16, out), -1);
  EXPECT_EQ(vz::alg_des_encrypt(0, bytes("pw"), out.size() + 1, out), -1);
  EXPECT_EQ(vz::alg_des_encrypt(0, bytes("pw"), 17, std::span(out).first(16)), -1);
  EXPECT_EQ(out, out_buf{});
}

}  // namespace
