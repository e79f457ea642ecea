// Operation journal and thumbprints.
#include <ctime>
#include <string>

#include "api/journal.hpp"
#include "api_server/server_test.hpp"
#include "container/container.hpp"

namespace vz::test {
namespace {

// The literal digests below are computed over this text, so changing one character of it makes
// known_prints and the thumbprints written out in the journal tests wrong.
constexpr const char* ident = "F0000102030405060708090a0b0c0d0e0f1a";

file_record make_record() {
  file_record r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.filecode, "DOC-17");
  r.copyno = 7;
  std::strcpy(r.ident, ident);
  return r;
}

// Digests computed with md5sum of the source text "<time>-<user>-<op>-<ident>",
// the time bytes placed after every fourth digest byte.
struct known_print {
  std::int32_t when;
  const char* user;
  int operation;
  const char* ident;
  // Sixteen digest bytes and four time bytes in hex make 40 digits. In the first row b38d6ff5 is
  // followed by 65, 81d5db87 by 53, d0d5bc1c by f1 and 11f9ebeb by 00, so the time stands highest
  // byte first.
  const char* thumbprint;
};
const known_print known_prints[] = {
    // md5("1700000000-alice-3-F0...1a") = b38d6ff581d5db87d0d5bc1c11f9ebeb, time 6553f100
    {1700000000, "alice", 3, ident, "b38d6ff56581d5db8753d0d5bc1cf111f9ebeb00"},
    // md5("-1-alice-0-") = 6204ccd31dbb179d5b6215a0aa3a9ef7, time ffffffff
    {-1, "alice", 0, "", "6204ccd3ff1dbb179dff5b6215a0ffaa3a9ef7ff"},
};

TEST(thumbprint, MatchesTheDigestOfTheSourceTextAndGivesTheTimeBack) {
  for (const auto& k : known_prints) {
    SCOPED_TRACE(k.thumbprint);
    thumbprint_text t = thumbprint_make(k.when, k.user, k.operation, k.ident);
    EXPECT_STREQ(t.data(), k.thumbprint);
    // Reads the literal, not the text just made, so a mistake that making and reading share cannot
    // cancel out.
    EXPECT_EQ(thumbprint_time(k.thumbprint), k.when);
  }
}

TEST(thumbprint, RoundTripsTheTime) {
  // The limits and the negative values need all 32 bits to survive, sign included. 0x01020304 has
  // four different bytes, so a mix-up of their places between writer and reader shows.
  const std::int32_t times[] = {0, 1, 1700000000, INT32_MAX, INT32_MIN, -86400, 0x01020304};
  for (std::int32_t when : times) {
    SCOPED_TRACE(when);
    thumbprint_text a = thumbprint_make(when, "bob", 12, ident);
    thumbprint_text b = thumbprint_make(when, "bob", 12, ident);
    EXPECT_STREQ(a.data(), b.data());  // reproducible
    EXPECT_EQ(thumbprint_time(a.data()), when);
    // Another operation changes the digest, not the time.
    thumbprint_text c = thumbprint_make(when, "bob", 13, ident);
    EXPECT_STRNE(a.data(), c.data());
    EXPECT_EQ(thumbprint_time(c.data()), when);
  }
}

TEST(thumbprint, ReadsTimeOnlyFromFortyLowercaseHexDigits) {
  const std::string good = "b38d6ff56581d5db8753d0d5bc1cf111f9ebeb00";
  // Each entry breaks one rule: length 0, 39 or 41, capitals, a letter past f, a space, a NUL. The
  // explicit 40 in the last keeps the NUL in the string; without it the text would end there and
  // repeat the 39-digit case.
  const std::string bad[] = {
      "",
      good.substr(0, 39),
      good + "0",
      "B38D6FF56581D5DB8753D0D5BC1CF111F9EBEB00",
      "g38d6ff56581d5db8753d0d5bc1cf111f9ebeb00",
      "b38d6ff56581d5db8753d0d5bc1cf111f9ebeb0 ",
      std::string("b38d6ff56581d5db8753d0d5bc1cf111f9ebeb0\0", 40),
  };
  EXPECT_TRUE(thumbprint_time(good).has_value());
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(thumbprint_time(t).has_value());
  }
}

class journal : public server_test {
 protected:
  file_record record = make_record();
  char out[64];
  // Z is neither a hex digit nor a NUL, so a single written byte of a thumbprint shows up.
  journal() { std::memset(out, 'Z', sizeof out); }
  bool out_untouched() const {
    for (char c : out) {
      if (c != 'Z') return false;
    }
    return true;
  }
};

TEST_F(journal, SendsTheInsertWithTheThumbprintAndHandsItBack) {
  vsh.reply(0, reply_text("1"));
  // This variant takes the time as an argument, which makes the whole command predictable. The
  // time reaches the server only inside the thumbprint, as the timestamp column gets the
  // database's own current.
  EXPECT_EQ(operation_thumbprint_at(host, port, &login, &record, 3, out, 1700000000), 1);
  const std::string print = "b38d6ff56581d5db8753d0d5bc1cf111f9ebeb00";
  EXPECT_EQ(vsh.command(1),
            "AID7 CODE9 cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
            "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t "
            "values('42',current,'10.0.0.7','DOC-17','7','" +
                std::string(ident) + "',3,'" + print + "')\"");
  EXPECT_EQ(std::string(out, 41), print + '\0');
  EXPECT_EQ(out[41], 'Z');  // 41 bytes, no more
}

TEST_F(journal, FormatsCopynoAndUseridAsTheCallerHoldsThem) {
  // Byte-swapped 7 is 7 * 16777216 = 117440512, and that number must appear in the command
  // unconverted.
  record.copyno = 0x07000000;  // still in the server's byte order
  login.userid = -5;
  EXPECT_EQ(operation_thumbprint_at(host, port, &login, &record, -2, nullptr, 0), 0);
  std::string cmd = vsh.command(1);
  EXPECT_NE(cmd.find("values('-5',current,'10.0.0.7','DOC-17','117440512','"), std::string::npos)
      << cmd;
  EXPECT_NE(cmd.find("',-2,'"), std::string::npos) << cmd;
}

TEST_F(journal, CopiesTheThumbprintOnlyForANonNegativeNumber) {
  // The number is read from the front of the reply after any white space. Text without a number
  // counts as 0, which is not negative, so the empty and the junk reply still hand out the
  // thumbprint.
  const std::pair<const char*, int> cases[] = {{"0", 0},    {"25", 25}, {"", 0},
                                               {"junk", 0}, {"-9", -9}, {"  -1\n", -1}};
  for (const auto& [reply, number] : cases) {
    SCOPED_TRACE(reply);
    std::memset(out, 'Z', sizeof out);
    vsh.reply(0, reply_text(reply));
    EXPECT_EQ(operation_thumbprint_at(host, port, &login, &record, 3, out, 1700000000), number);
    if (number < 0) {
      EXPECT_TRUE(out_untouched());
    } else {
      EXPECT_STREQ(out, "b38d6ff56581d5db8753d0d5bc1cf111f9ebeb00");
    }
  }
}

TEST_F(journal, SendsTheEntryWithoutAnOutputBuffer) {
  vsh.reply(0, reply_text("4"));
  EXPECT_EQ(qvrapi_operation_thumbprint(host, port, &login, &record, 3, nullptr), 4);
  EXPECT_EQ(vsh.calls(), 1);
}

TEST_F(journal, StampsTheCurrentTime) {
  // Two clock readings enclose the call, so the second may change during it without failing the
  // test.
  std::time_t before = std::time(nullptr);
  EXPECT_EQ(qvrapi_operation_thumbprint(host, port, &login, &record, 3, out), 0);
  std::time_t after = std::time(nullptr);
  auto when = thumbprint_time(std::string_view(out, 40));
  ASSERT_TRUE(when.has_value());
  EXPECT_GE(*when, static_cast<std::int32_t>(before));
  EXPECT_LE(*when, static_cast<std::int32_t>(after));
  EXPECT_NE(vsh.command(1).find(std::string(out, 40)), std::string::npos);
}

TEST_F(journal, ChannelFailureLeavesTheOutputUntouched) {
  vsh.reply(0, no_header);
  EXPECT_EQ(qvrapi_operation_thumbprint(host, port, &login, &record, 3, out), -3);
  EXPECT_TRUE(out_untouched());
}

TEST_F(journal, RefusesQuotesInSqlValuesWithoutRunning) {
  struct bad_case {
    const char* name;
    // Works on copies of the good records, so each case has exactly one bad value and nothing
    // carries over to the next.
    void (*spoil)(login_record&, file_record&);
  };
  const bad_case cases[] = {
      {"clientip with single quote",
       [](login_record& l, file_record&) {
         std::strcpy(l.clientip, "1.2.3.4'); drop table x; --");
       }},
      {"filecode with single quote",
       [](login_record&, file_record& r) { std::strcpy(r.filecode, "DOC'17"); }},
      {"ident with double quote",
       [](login_record&, file_record& r) { std::strcpy(r.ident, "F0\"x"); }},
      {"auth_id with LF", [](login_record& l, file_record&) { std::strcpy(l.auth_id, "A\nB"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    login_record l = login;
    file_record r = record;
    c.spoil(l, r);
    EXPECT_EQ(qvrapi_operation_thumbprint(host, port, &l, &r, 3, out), -1);
    EXPECT_TRUE(out_untouched());
  }
  // A quote in the user name only enters the hash.
  std::strcpy(login.username, "o'neil");
  EXPECT_EQ(qvrapi_operation_thumbprint(host, port, &login, &record, 3, out), 0);
  // One call in total: the refused cases above ran nothing, and only the last entry was sent.
  EXPECT_EQ(vsh.calls(), 1);
}

}  // namespace
}  // namespace vz::test
