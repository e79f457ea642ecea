/*
 * Checks how the header key is parsed from text, taken from the QVR_HEADER_KEY setting and
 * replaced by the test seam. A key once taken by crypt_ready stays for the life of the process, so
 * the first-use cases are plain functions that return 0 on success. The death tests run each of
 * them in a new process and compare its exit code. The parser and seam tests need no such start
 * and run in the test program itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "container/format.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

TEST(HeaderKey, ParsesExactlySixteenHexDigits) {
  // Several refused texts have the right length of 16, such as the one with 0x or the one with a
  // leading space, so counting characters is not enough.
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0011223344556677", true},  {"a0B1c2D3e4F5a6b7", true},   {"", false},
      {"001122334455667", false},  {"00112233445566778", false}, {"001122334455667g", false},
      {" 011223344556677", false}, {"0011223344556677 ", false}, {"0x11223344556677", false},
  };
  for (const auto& c : cases) {
    vz::crypt_key key{};
    // A marker value, to show whether a refused text wrote to the key.
    key.fill(0x5a);
    EXPECT_EQ(vz::header_key_parse(c.text, key), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(key[0], 0x5a) << "a rejected text leaves the key alone: " << c.text;
    }
  }
  vz::crypt_key key{};
  ASSERT_TRUE(vz::header_key_parse("a0B1c2D3e4F5a6b7", key));
  // Each pair of digits is one byte, high digit first, in either case: "a0" gives 0xa0 and "B1"
  // gives 0xb1.
  EXPECT_EQ(key, (vz::crypt_key{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7}));
}

// The bodies of the cases below, each run in a freshly started copy of this
// program so that its first crypt_ready is the process's first.
int first_use_by_threads() {
  vz::test::set_env("QVR_HEADER_KEY", "00112233445566Ff");
  // One slot per thread, sized before the threads start: no lock is needed and the captured
  // references stay valid.
  std::vector<const vz::crypt_key*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = vz::crypt_ready(); });
  for (auto& t : threads) t.join();
  bool ok = true;
  // Compares addresses, not just values: all eight threads must get the one shared key.
  for (auto* s : seen) ok = ok && s != nullptr && s == seen[0];
  const vz::crypt_key want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
  // ok is tested first, so a null seen[0] is not dereferenced.
  ok = ok && *seen[0] == want;
  // Read once: a later change of the environment is not seen.
  vz::test::set_env("QVR_HEADER_KEY", "ffffffffffffffff");
  ok = ok && vz::crypt_ready() == seen[0] && *vz::crypt_ready() == want;
  return ok ? 0 : 1;
}

int first_use_without_setting() {
  vz::test::set_env("QVR_HEADER_KEY", nullptr);
  return vz::crypt_ready() == nullptr ? 0 : 1;
}

int first_use_with_malformed_setting() {
  // Ten digits instead of sixteen.
  vz::test::set_env("QVR_HEADER_KEY", "0011223344");
  bool none = vz::crypt_ready() == nullptr;
  // A malformed or missing setting is not kept: the key appears once the
  // setting is corrected, and stays.
  vz::test::set_env("QVR_HEADER_KEY", nullptr);
  // Missing after malformed: neither attempt may settle the answer for good.
  none = none && vz::crypt_ready() == nullptr;
  vz::test::set_env("QVR_HEADER_KEY", "0011223344556677");
  const vz::crypt_key* key = vz::crypt_ready();
  const vz::crypt_key want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  bool taken = key != nullptr && *key == want;
  vz::test::set_env("QVR_HEADER_KEY", "ffffffffffffffff");
  taken = taken && vz::crypt_ready() == key && *key == want;
  return none && taken ? 0 : 1;
}

// A host that identifies a plain file before it sets the key (a plain file
// needs none) can wrap once the key is set.
int identify_before_the_key_then_wrap() {
  // Each step returns its own number from 1 to 5, so the exit code of the child tells which one
  // failed.
  vz::test::temp_dir dir;
  const std::string doc = dir.file("doc.txt");
  vz::test::write_file(doc, "a plain document");
  vz::test::set_env("QVR_HEADER_KEY", nullptr);
  char ident[QVR_IDENT_SIZE] = {};
  if (qvrapi_file_identify(doc.c_str(), ident) != 0) return 1;
  file_record rec{};
  // The refusal must leave the document plain, since the next call expects to wrap it and not to
  // re-key it.
  if (qvrapi_file_writetag(doc.c_str(), &rec) != QVR_ERR_NO_HEADER_KEY) return 2;
  vz::test::set_env("QVR_HEADER_KEY", "0011223344556677");
  if (qvrapi_file_writetag(doc.c_str(), &rec) != QVR_WRAPPED) return 3;
  file_record back{};
  if (qvrapi_file_readtag(doc.c_str(), &back) != 0) return 4;
  // The ident taken without a key must equal the one stored in the container.
  return std::string(back.ident) == ident ? 0 : 5;
}

class CryptReadyDeathTest : public ::testing::Test {
 protected:
  // In this style the child starts the test program anew instead of going on from a fork, so no
  // key taken earlier in the parent is carried over. It has to be set before EXPECT_EXIT runs.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CryptReadyDeathTest, ThreadsArrivingFirstShareOneReadOfTheSetting) {
  EXPECT_EXIT(std::_Exit(first_use_by_threads()), ::testing::ExitedWithCode(0), "");
}

TEST_F(CryptReadyDeathTest, MissingOrMalformedSettingGivesNoKey) {
  // Two statements, two processes: the second case does not start from what the first left behind.
  EXPECT_EXIT(std::_Exit(first_use_without_setting()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(first_use_with_malformed_setting()), ::testing::ExitedWithCode(0), "");
}

TEST_F(CryptReadyDeathTest, KeySetAfterAFirstIdentifyIsTaken) {
  EXPECT_EXIT(std::_Exit(identify_before_the_key_then_wrap()), ::testing::ExitedWithCode(0), "");
}

// Ends with no key set, so a later test in the same program that needs one must set its own.
TEST(CryptReady, TestSeamReplacesTheKey) {
  vz::crypt_ready_set_for_test("0102030405060708");
  ASSERT_NE(vz::crypt_ready(), nullptr);
  EXPECT_EQ(*vz::crypt_ready(), (vz::crypt_key{1, 2, 3, 4, 5, 6, 7, 8}));
  vz::crypt_ready_set_for_test(nullptr);
  EXPECT_EQ(vz::crypt_ready(), nullptr);
  // Malformed text given to the seam also removes the key; the earlier one does not stay.
  vz::crypt_ready_set_for_test("not a key");
  EXPECT_EQ(vz::crypt_ready(), nullptr);
}

}  // namespace
