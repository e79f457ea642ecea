#include <gtest/gtest.h>

#include <cstddef>

#include "records/records.hpp"
#include "support/fake_vsh.hpp"

namespace {

using vz::test::scoped_env;

TEST(Records, ByteOrderHelpersAreBigEndian) {
  unsigned char b[4];
  vz::store_be32(b, 0x01020304u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(vz::load_be32(b), 0x01020304u);
  unsigned char h[2];
  vz::store_be16(h, 0xabcd);
  EXPECT_EQ(h[0], 0xab);
  EXPECT_EQ(vz::load_be16(h), 0xabcd);
  // be32 swaps exactly like the memory layout: the value stored big-endian
  // and re-read in host order equals be32 of it.
  std::uint32_t v = 0x11223344u;
  std::uint32_t raw;
  vz::store_be32(reinterpret_cast<unsigned char*>(&raw), v);
  EXPECT_EQ(vz::be32(v), raw);
  EXPECT_EQ(vz::be32(vz::be32(v)), v);
  EXPECT_EQ(vz::be32s(vz::be32s(-42)), -42);
}

TEST(Records, TextFieldStopsAtNulOrFieldEnd) {
  char f[5] = {'a', 'b', '\0', 'c', 'd'};
  EXPECT_EQ(vz::text_field(f), "ab");
  char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(vz::text_field(full), "xyz");
}

TEST(Records, PlainNames) {
  struct {
    const char* name;
    bool plain;
  } cases[] = {{"alice", true}, {"id-alice", true}, {".hidden", true}, {"a..b", true},
               {"", false},     {".", false},       {"..", false},     {"a/b", false},
               {"a\\b", false}, {"c:x", false},     {"../id-x", false}};
  for (const auto& c : cases) EXPECT_EQ(vz::is_plain_name(c.name), c.plain) << c.name;
}

TEST(Records, DirectoryRules) {
  struct {
    const char* conf;
    const char* profile;
    const char* rule1;
    const char* rule2;
    const char* rule3;
  } cases[] = {
      {"/c", "/p", "/c", "/c", "/c"},
      {"", "/p", nullptr, "/p", "/p"},
      {nullptr, "/p", nullptr, "/p", "/p"},
      {nullptr, "", nullptr, nullptr, "."},
      {nullptr, nullptr, nullptr, nullptr, "."},
      {"/c", nullptr, "/c", "/c", "/c"},
  };
  for (const auto& c : cases) {
    scoped_env conf("CONF_DIR", c.conf);
    scoped_env prof("USERPROFILE", c.profile);
    auto r1 = vz::dir_rule1();
    auto r2 = vz::dir_rule2();
    EXPECT_EQ(r1.value_or("<unset>"), c.rule1 ? c.rule1 : "<unset>");
    EXPECT_EQ(r2.value_or("<unset>"), c.rule2 ? c.rule2 : "<unset>");
    EXPECT_EQ(vz::dir_rule3(), c.rule3);
  }
}

TEST(Records, PathJoin) { EXPECT_EQ(vz::path_join("/etc/x", "id-bob"), "/etc/x/id-bob"); }

}  // namespace
