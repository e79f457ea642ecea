#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "records/directories.hpp"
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

TEST(Records, HexEncodeAndDecode) {
  const std::uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  char text[8];
  vz::hex_encode(bytes, text);
  EXPECT_EQ(std::string_view(text, 8), "009fa0ff");
  struct {
    const char* text;
    vz::hex_case accepted;
    bool ok;
  } cases[] = {
      {"009fa0ff", vz::hex_case::lower, true},  {"009FA0FF", vz::hex_case::any, true},
      {"009FA0FF", vz::hex_case::lower, false}, {"009fa0f", vz::hex_case::any, false},
      {"009fa0fff", vz::hex_case::any, false},  {"009fa0fg", vz::hex_case::any, false},
      {"0x9fa0ff", vz::hex_case::any, false},
  };
  for (const auto& c : cases) {
    std::uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(vz::hex_decode(c.text, out, c.accepted), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(std::equal(out, out + 4, bytes)) << c.text;
    } else {
      EXPECT_EQ(out[0], 1) << "a rejected text leaves the output alone: " << c.text;
    }
  }
}

TEST(Records, Directories) {
  struct {
    const char* conf;
    const char* profile;
    const char* write_dir;
    const char* read_dir;
    const char* key_dir;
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
    auto w = vz::identity_write_dir();
    auto r = vz::identity_read_dir();
    EXPECT_EQ(w.value_or("<unset>"), c.write_dir ? c.write_dir : "<unset>");
    EXPECT_EQ(r.value_or("<unset>"), c.read_dir ? c.read_dir : "<unset>");
    EXPECT_EQ(vz::ssh_key_dir(), c.key_dir);
  }
}

TEST(Records, PathJoin) { EXPECT_EQ(vz::path_join("/etc/x", "id-bob"), "/etc/x/id-bob"); }

}  // namespace
