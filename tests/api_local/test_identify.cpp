/*
 * Tests the file and device identify exports. An identifier is 36 characters, a two-character
 * prefix, 32 MD5 digits and two closing digits, so callers pass 37 bytes with the terminator. File
 * results are compared with a digest computed by other means, device results with fixed strings.
 * The fixture takes the header key away before each file test and sets one again afterwards.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
#endif

#include <cstdio>
#include <random>
#include <string>

#include "container/format.hpp"
#include "support/access.hpp"
#ifndef _WIN32
#include "support/child.hpp"
#endif
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

using vz::test::temp_dir;

#ifdef _WIN32
// The digest as the older CryptoAPI computes it: an MD5 independent of the
// library's (CNG).
std::string md5sum(const std::string& path) {
  const std::string data = vz::test::read_file(path);
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  unsigned char digest[16];
  DWORD len = sizeof digest;
  // The chain stops at the first call that fails, leaving later handles at 0, so the cleanup below
  // releases only what was obtained.
  bool ok = CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
            CryptCreateHash(prov, CALG_MD5, 0, 0, &hash) &&
            CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()), 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0) && len == sizeof digest;
  if (hash) CryptDestroyHash(hash);
  if (prov) CryptReleaseContext(prov, 0);
  std::string hex;
  for (unsigned char c : digest) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return ok ? hex : "";
}
#else
// The digest as the system's md5sum computes it: an MD5 independent of ours.
std::string md5sum(const std::string& path) {
  // md5sum prints the digest before the file name, so the first 32 characters are the digest
  // alone.
  return vz::test::run_child({"md5sum", path}, {.search_path = true}).out.substr(0, 32);
}
#endif

using vz::test::noise;

std::string size_hex(std::size_t size) {
  char b[3];
  // Only the low byte of the size counts: 4097 (0x1001) gives "01", and 4096 gives "00" just as 0
  // does.
  std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(size & 0xff));
  return b;
}

class Identify : public ::testing::Test {
 protected:
  // Plain files need no header key.
  void SetUp() override { vz::crypt_ready_set_for_test(nullptr); }
  void TearDown() override { vz::crypt_ready_set_for_test("0011223344556677"); }
  temp_dir dir_;
};

TEST_F(Identify, PlainFilesMatchAnIndependentMd5AndTheSizeByte) {
  // Around the 4096-byte block and the larger read piece of the reader.
  const std::size_t sizes[] = {
      0, 1, 4095, 4096, 4097, 3 * 4096, 32 * 4096 - 1, 32 * 4096, 32 * 4096 + 1, 100000, 300001};
  for (std::size_t size : sizes) {
    std::string path = dir_.file("p" + std::to_string(size));
    vz::test::write_file(path, noise(size, static_cast<unsigned>(size)));
    char out[64];
    // The filler makes a write past the terminator visible at out[37].
    std::fill(std::begin(out), std::end(out), 'x');
    // Must be an ASSERT: after a failure the buffer might hold no terminator, and building a
    // string from it would run past its end.
    ASSERT_EQ(qvrapi_file_identify(path.c_str(), out), 0) << size;
    EXPECT_EQ(std::string(out), "F0" + md5sum(path) + size_hex(size)) << size;
    EXPECT_EQ(out[37], 'x') << "writes 37 bytes, no more";
  }
}

TEST_F(Identify, EmptyFile) {
  std::string path = dir_.file("empty");
  vz::test::write_file(path, "");
  char out[37];
  ASSERT_EQ(qvrapi_file_identify(path.c_str(), out), 0);
  // The MD5 of no input, then "00" for the size.
  EXPECT_STREQ(out, "F0d41d8cd98f00b204e9800998ecf8427e00");
}

TEST_F(Identify, Failures) {
  char out[37];
  EXPECT_EQ(qvrapi_file_identify(dir_.file("absent").c_str(), out), -1);
  EXPECT_EQ(qvrapi_file_identify(dir_.path().c_str(), out), -1) << "a directory";
  // Neither a FIFO (whose open would block) nor an endless device.
  vz::test::special_file fifo(dir_.path());
  EXPECT_EQ(qvrapi_file_identify(fifo.path().c_str(), out), -1);
  EXPECT_EQ(qvrapi_file_identify(vz::test::endless_device(), out), -1);
  EXPECT_EQ(qvrapi_file_identify(nullptr, out), -1);
  EXPECT_EQ(qvrapi_file_identify(dir_.path().c_str(), nullptr), -1);
}

// The closing digits are "22" whatever the string's length, unlike a file's size byte. The string
// with an embedded NUL must give the same identifier as "abc".
TEST(DeviceIdentify, Md5OfTheStringAndTheFixedTail) {
  struct {
    const char* device;
    const char* ident;
  } cases[] = {
      {"", "D0d41d8cd98f00b204e9800998ecf8427e22"},
      {"abc", "D0900150983cd24fb0d6963f7d28e17f7222"},
      {"abc\0ignored", "D0900150983cd24fb0d6963f7d28e17f7222"},  // only up to the NUL
      {"The quick brown fox jumps over the lazy dog", "D09e107d9d372bb6826bd81d3542a419d622"},
  };
  for (const auto& c : cases) {
    char out[37];
    ASSERT_EQ(qvrapi_device_identify(c.device, out), 0);
    EXPECT_STREQ(out, c.ident) << c.device;
  }
  char out[37];
  // Either pointer being null is refused with -1, each tried with the other argument valid.
  EXPECT_EQ(qvrapi_device_identify(nullptr, out), -1);
  EXPECT_EQ(qvrapi_device_identify("abc", nullptr), -1);
}

}  // namespace
