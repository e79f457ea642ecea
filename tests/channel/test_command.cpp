// Command values, the command builder and payload numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/channel.hpp"
#include "platform/platform.hpp"

namespace vz {
namespace {

TEST(CommandValues, ForbiddenCharacters) {
  struct row {
    std::string value;
    bool plain;
    bool sql;
  };
  // The single quote is the one row where the two checks part: plain values may hold it, SQL
  // values may not. The NUL row passes its length, 10, because a string built from the bare
  // literal would stop at the NUL and hold "nul".
  const row rows[] = {
      {"alice", true, true},
      {"", true, true},
      {"a b/c:d\\e", true, true},
      {"it's", true, false},
      {"say \"hi\"", false, false},
      {"line\nbreak", false, false},
      {"carriage\rreturn", false, false},
      {std::string("nul\0inside", 10), false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(cmd_value_ok(r.value), r.plain);
    EXPECT_EQ(cmd_sql_value_ok(r.value), r.sql);
  }
}

// The record starts zeroed and each copy leaves the last byte of its field alone, so even a token
// that is too long ends in a NUL.
login_record tokens(const char* id, const char* code) {
  login_record rec{};
  std::strncpy(rec.auth_id, id, sizeof rec.auth_id - 1);
  std::strncpy(rec.auth_code, code, sizeof rec.auth_code - 1);
  return rec;
}

TEST(CommandBuilder, TraceMasksTokensAndLeavesOutOmittedValues) {
  command login;
  login.lit("login ").val("alice").lit(" ").omitted("s3cret");
  EXPECT_TRUE(login.ok());
  EXPECT_EQ(login.text(), "login alice s3cret");
  EXPECT_EQ(login.trace(), "login alice ");

  command query;
  // auth puts a space after each token, so the literal that follows brings none of its own.
  query.auth(tokens("ID-4711", "C0DE")).lit("query file ").val("F0abc").lit(" ").num(-12);
  EXPECT_TRUE(query.ok());
  EXPECT_EQ(query.text(), "ID-4711 C0DE query file F0abc -12");
  EXPECT_EQ(query.trace(), "*** *** query file F0abc -12");
}

TEST(CommandBuilder, AnyForbiddenValueRefusesTheWholeCommand) {
  EXPECT_FALSE(command().val("a\"b").ok());
  EXPECT_FALSE(command().omitted("pass\nword").lit(" ok").ok());
  EXPECT_FALSE(command().secret("tok\r").ok());
  EXPECT_FALSE(command().sql("o'brien").ok());
  EXPECT_TRUE(command().val("o'brien").ok());  // only SQL literals care
  // A refusal stays, whatever follows.
  EXPECT_FALSE(command().val("\"").val("fine").lit("x").ok());
  EXPECT_FALSE(command().auth(tokens("bad\"id", "c")).ok());
}

// The eight zero bytes behind the text let text() be read as a C string. The buffer comes from
// plat_alloc because the payload takes it over, and a released one goes back through plat_free.
payload payload_of(std::string_view text) {
  auto* p = static_cast<std::uint8_t*>(plat_alloc(text.size() + 8));
  std::memcpy(p, text.data(), text.size());
  std::memset(p + text.size(), 0, 8);
  payload out;
  out.reset(p, text.size());
  return out;
}

TEST(PayloadNumber, ReadsLikeTheServerPrintsNumbers) {
  EXPECT_EQ(payload_number(payload()), 0);
  EXPECT_EQ(payload_number(payload_of("42")), 42);
  EXPECT_EQ(payload_number(payload_of("  -7\n")), -7);
  EXPECT_EQ(payload_number(payload_of("x")), 0);
  EXPECT_EQ(payload_number(payload_of("99999999999")), 2147483647);
  // Numbers beyond the range of int stop at its ends. The lowest is written as a subtraction
  // because 2147483648 does not fit an int.
  EXPECT_EQ(payload_number(payload_of("-99999999999")), -2147483647 - 1);
}

TEST(Payload, MoveHandsOverTheBuffer) {
  payload a = payload_of("abc");
  const std::uint8_t* data = a.data();
  payload b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), data);
  EXPECT_STREQ(b.text(), "abc");
  b = payload_of("de");
  EXPECT_STREQ(b.text(), "de");
  // release leaves the payload empty and hands its buffer to the caller, who has to free it.
  std::uint8_t* raw = b.release();
  EXPECT_TRUE(b.empty());
  plat_free(raw);
}

}  // namespace
}  // namespace vz
