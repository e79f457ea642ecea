// The command layer against every backend: each command as the library
// sends it, the replies byte for byte, and the refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/report.hpp"
#include "tests/fixture.hpp"

namespace zkq::test {
namespace {

using Commands = server_fixture;

// Builds the journal insert with the exact tabs, spaces and quoting the server accepts: every
// value is quoted except operation, and current stands for the time. Arguments are pasted in
// unescaped, so a test can also send values that break the form.
std::string journal_sql(std::int32_t userid, std::string_view clientip, std::string_view filecode,
                        std::int32_t copyno, std::string_view ident, int operation,
                        std::string_view thumbprint) {
  return "cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
         "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('" +
         std::to_string(userid) + "',current,'" + std::string(clientip) + "','" +
         std::string(filecode) + "','" + std::to_string(copyno) + "','" + std::string(ident) +
         "'," + std::to_string(operation) + ",'" + std::string(thumbprint) + "')\"";
}

// Builds one item of a configuration batch: a delete and an insert for the same name, so setting
// an existing name replaces it. The caller joins items with a semicolon and puts the whole batch
// in double quotes.
std::string config_statement(std::string_view name, std::string_view value) {
  return "delete tabqvr_config where itemname='" + std::string(name) +
         "'; \t\t\t\t\t\t insert into tabqvr_config(itemname, itemvalue) \t\t\t\t\t\t values('" +
         std::string(name) + "', '" + std::string(value) + "')";
}

// 40 lowercase hexadecimal digits, the form a thumbprint must have; other tests alter its case and
// length.
constexpr const char* thumb = "0123456789abcdef0123456789abcdef01234567";

// Keeps the order of the records, so comparing the result also checks how the reply is sorted.
std::vector<std::string> filecodes(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> out;
  for (const auto& r : records_of<file_record>(bytes)) out.push_back(text(r.filecode, 20));
  return out;
}

TEST_P(Commands, RepliesInTheLibrarysFraming) {
  served r = call(alice + "cmd wipe file /x");
  ASSERT_TRUE(r.ok()) << r.error;
  // The payload is the text 1, the first wipe in a fresh store: one byte, which base64 pads to
  // MQ==.
  EXPECT_EQ(r.reply, "response from zkqvrctl(1)\nMQ==\n.\n");

  r = call("query device nothing-here");
  ASSERT_TRUE(r.ok()) << r.error;
  // An empty result is still a complete frame: length 0, a blank line where the data would be,
  // then the terminator.
  EXPECT_EQ(r.reply, "response from zkqvrctl(0)\n\n.\n");

  // 2400 bytes: 37 full lines of 64 characters and a short one.
  r = call("query device usb one");
  ASSERT_TRUE(r.ok()) << r.error;
  auto p = decode_reply(r.reply);
  ASSERT_TRUE(p);
  // Two documents are seeded on usb one, so two records come back. decode_reply() has already
  // checked the wrapping of the lines and the declared length.
  EXPECT_EQ(p->size(), 2 * sizeof(file_record));
}

TEST_P(Commands, LoginGivesARecordWithFreshTokens) {
  auto first = records_of<login_record>(payload(std::string("login alice ") + right_password));
  auto second = records_of<login_record>(payload(std::string("login alice ") + right_password));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const login_record& r = first[0];
  EXPECT_EQ(be(r.userid), alice_id);
  EXPECT_EQ(text(r.username, 66), "alice");
  EXPECT_EQ(text(r.clientip, 32), "192.0.2.5");
  std::string id = text(r.auth_id, 24), code = text(r.auth_code, 10);
  // The tokens fill their 24 and 10 byte fields except for the last byte, which is left for the
  // NUL.
  EXPECT_EQ(id.size(), 23u);
  EXPECT_EQ(code.size(), 9u);
  EXPECT_NE(id, text(second[0].auth_id, 24));
  EXPECT_NE(code, text(second[0].auth_code, 10));
  // Both sessions work, and the stored key is not the tokens themselves.
  EXPECT_TRUE(call(id + " " + code + " query localdev").ok());
  EXPECT_TRUE(
      call(text(second[0].auth_id, 24) + " " + text(second[0].auth_code, 10) + " query localdev")
          .ok());
  transaction t(*store_, txn_mode::read);
  // Looking up the bare id must find nothing. The session is stored under session_key(id, code),
  // so both tokens are needed to reach it.
  EXPECT_FALSE(store_->find_session(id));
  EXPECT_TRUE(store_->find_session(session_key(id, code)));
  t.commit();
}

TEST_P(Commands, PasswordsWithSpacesAndLoginsWithoutAnAddress) {
  // The password is everything after the name, spaces included.
  EXPECT_EQ(payload("login alice right").size(), 0u);
  // The trailing space counts as part of the password and makes it wrong; nothing is trimmed.
  EXPECT_EQ(payload("login alice right horse ").size(), 0u);
  // Calls serve() with an empty client string. The login still succeeds, and its record carries an
  // empty address.
  served r = serve(*store_, clock_, std::string("login bob ") + right_password, "");
  ASSERT_TRUE(r.ok()) << r.error;
  auto rec = records_of<login_record>(*decode_reply(r.reply));
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(text(rec[0].clientip, 32), "");
}

TEST_P(Commands, BadLoginsGiveAnEmptyPayload) {
  // A wrong password, an unknown user, an empty password and a name in the wrong case, since names
  // are case-sensitive.
  for (const char* cmd : {"login alice wrong", "login nobody right horse", "login alice ",
                          "login ALICE right horse"}) {
    served r = call(cmd);
    // A failed login is an answer, not a refusal. The four replies are identical, so the caller
    // cannot tell a wrong name from a wrong password.
    ASSERT_TRUE(r.ok()) << cmd << ": " << r.error;
    EXPECT_EQ(r.reply, "response from zkqvrctl(0)\n\n.\n") << cmd;
  }
}

TEST_P(Commands, RepeatedFailuresAreSlowedDown) {
  const std::string good = std::string("login alice ") + right_password;
  // The first free_failures attempts are checked at once. The last of them sets the first wait,
  // which only the next attempt has to sit out.
  for (int i = 0; i < free_failures; ++i) EXPECT_EQ(payload("login alice wrong").size(), 0u);
  EXPECT_TRUE(clock_.sleeps.empty());
  // Each further failure doubles the wait before the next attempt is checked.
  EXPECT_EQ(payload("login alice wrong").size(), 0u);
  EXPECT_EQ(payload("login alice wrong").size(), 0u);
  // The wait comes before the check: 1000 ms for the first attempt past the free ones, 2000 ms for
  // the second. The fake clock moves only when something sleeps, so the figures are exact.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{1000, 2000}));
  // The right password waits its turn too, then clears the count.
  EXPECT_EQ(payload(good).size(), sizeof(login_record));
  // Two waits have been served, so this third one is 4000 ms even though the password is right.
  EXPECT_EQ(clock_.sleeps.back(), 4000);
  clock_.sleeps.clear();
  EXPECT_EQ(payload("login alice wrong").size(), 0u);
  // One failure after a success costs no wait, which shows that the success set the count back to
  // zero and did not merely lower it.
  EXPECT_EQ(payload(good).size(), sizeof(login_record));
  EXPECT_TRUE(clock_.sleeps.empty());

  // Another user is not held up by alice's failures.
  for (int i = 0; i < free_failures + 2; ++i) (void)payload("login alice wrong");
  clock_.sleeps.clear();
  // Both users come from the same address here, so the count must be kept per user and not per
  // address alone.
  EXPECT_EQ(payload(std::string("login bob ") + right_password).size(), sizeof(login_record));
  EXPECT_TRUE(clock_.sleeps.empty());

  // With attempts queued far ahead, one is turned away at once, unchecked.
  {
    transaction t(*store_, txn_mode::write);
    // One millisecond beyond the longest wait allowed is enough for the login to be turned away
    // instead of being put to sleep.
    store_->set_login_attempts("alice", "192.0.2.5", {10, clock_.now + max_wait_ms + 1});
    t.commit();
  }
  clock_.sleeps.clear();
  // The right password also gives an empty payload, because it is never checked in this case.
  EXPECT_EQ(payload(good).size(), 0u);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_P(Commands, TokensAreCheckedFirst) {
  const std::string bad_tokens[] = {
      "AliceSessionToken000002 AliceCode ",    // unknown id
      "AliceSessionToken000001 AliceCodf ",    // wrong code
      "AliceSessionToken000001 BobCode01 ",    // another session's code
      "AliceCode AliceSessionToken000001 ",    // swapped
      "AliceSessionToken000001  AliceCode ",   // an extra space
      "AliceSessionToken00000;1 AliceCode ",   // not a token at all
      "AliceSessionToken0000001x AliceCode ",  // longer than its field
  };
  for (const auto& tokens : bad_tokens) {
    // Two reads and one write. For the write, expect_refused() also shows that no wipe was stored
    // before the tokens were rejected.
    for (const char* rest : {"query localdev", "cmd wipe file /x", "query config"}) {
      expect_refused(tokens + rest);
    }
  }
  expect_refused("AliceSessionToken000001");  // no second token
  // localdev needs a session. query device, used elsewhere without tokens, does not.
  expect_refused("query localdev");
}

TEST_P(Commands, SessionsExpire) {
  // SetUp() gave the sessions 3600 s. At 3599 s the session still works.
  clock_.now += 3599 * 1000;
  EXPECT_TRUE(call(alice + "query localdev").ok());
  clock_.now += 1000;
  // At exactly 3600 s it is over: the expiry second itself no longer counts as valid.
  expect_refused(alice + "query localdev");

  // The lifetime of new sessions is a store setting (default 8 hours).
  auto login = [&] {
    // at(0) throws if the login returned no record, so a failed login stops the test instead of
    // producing unusable tokens.
    auto r = records_of<login_record>(payload(std::string("login bob ") + right_password));
    return text(r.at(0).auth_id, 24) + " " + text(r.at(0).auth_code, 10) + " ";
  };
  std::string t8 = login();
  // Eight hours less one second is 28,799 s; the step of 1000 ms below lands exactly on the
  // expiry.
  clock_.now += (8 * 3600 - 1) * 1000;
  EXPECT_TRUE(call(t8 + "query localdev").ok());
  clock_.now += 1000;
  expect_refused(t8 + "query localdev");
  {
    transaction t(*store_, txn_mode::write);
    store_->set_setting(session_lifetime_setting, "60");
    t.commit();
  }
  // Logs in after the setting was changed, so the new lifetime of 60 s applies to this session: it
  // works at 59 s and is refused at 60 s.
  std::string t60 = login();
  clock_.now += 59 * 1000;
  EXPECT_TRUE(call(t60 + "query localdev").ok());
  clock_.now += 1000;
  expect_refused(t60 + "query localdev");
}

TEST_P(Commands, DocumentQueries) {
  struct row {
    std::string command;
    std::vector<std::string> filecodes;
  };
  // A folder matches only the files directly inside it, so /home/a is empty although its
  // subfolders hold documents. A trailing slash makes no difference, and backslash paths work the
  // same way. Device names match whole: usb does not find usb one.
  const row rows[] = {
      {alice + "query localfile \"/home/a/dir with space\"", {"FC-A", "FC-B"}},
      {alice + "query localfile \"/home/a/dir with space/\"", {"FC-A", "FC-B"}},
      {alice + "query localfile \"/home/a/$x;y`z\"", {"FC-C"}},
      {alice + "query localfile \"C:\\Users\\a\"", {"FC-D"}},
      {alice + "query localfile \"/home/a\"", {}},
      {alice + "query localfile \"\"", {}},
      {alice + "query filewithident F0000000000000000000000000000000000c", {"FC-C"}},
      {alice + "query filewithident F0000000000000000000000000000000000f", {}},
      {"query device usb one", {"FC-A", "FC-B"}},
      {"query device C:", {"FC-C"}},
      {"query device usb", {}},
  };
  // FC-B is seeded before FC-A, so the expected order shows that the reply is sorted.
  for (const auto& r : rows) EXPECT_EQ(filecodes(payload(r.command)), r.filecodes) << r.command;
}

TEST_P(Commands, FileRecordsCarryEveryField) {
  auto recs = records_of<file_record>(
      payload(alice + "query filewithident F0000000000000000000000000000000000b"));
  ASSERT_EQ(recs.size(), 1u);
  const file_record& r = recs[0];
  EXPECT_EQ(text(r.filecode, 20), "FC-B");
  EXPECT_EQ(be(r.copyno), 2);
  // Read with ntohl directly because the size is unsigned; be() would return a signed value.
  EXPECT_EQ(ntohl(r.filesize), 1234u);
  EXPECT_EQ(be(r.aux_value), -1);
  EXPECT_EQ(text(r.ident, 40), "F0000000000000000000000000000000000b");
  // The seed gives three bytes for each field; the fourth one here checks that the remainder is
  // zero-filled.
  const unsigned char d1[4] = {0x00, 0xff, 0x10, 0x00};
  const unsigned char d2[4] = {0xab, 0xcd, 0xef, 0x00};
  // data1 begins with a zero byte, so text() would return an empty string; the bytes are compared
  // as memory instead.
  EXPECT_EQ(std::memcmp(r.data1, d1, 4), 0);
  EXPECT_EQ(std::memcmp(r.data2, d2, 4), 0);
  // Past the seeded bytes, and past the ident's 36 characters, only zeros.
  for (std::size_t i = 3; i < sizeof r.data1; ++i) ASSERT_EQ(r.data1[i], 0) << i;
  for (std::size_t i = 36; i < sizeof r.ident; ++i) ASSERT_EQ(r.ident[i], 0) << i;
}

TEST_P(Commands, DevicesAndConfiguration) {
  auto devs = records_of<device_record>(payload(alice + "query localdev"));
  // Sorted by name in byte order, where uppercase comes before lowercase: C:, disk3, usb one.
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(text(devs[0].devname, 72), "C:");
  // A negative value must survive the trip through network byte order and back as the same signed
  // number.
  EXPECT_EQ(be(devs[0].dev_value), -2);
  EXPECT_EQ(text(devs[1].devname, 72), "disk3");
  EXPECT_EQ(be(devs[1].dev_value), 70000);
  EXPECT_EQ(text(devs[2].devname, 72), "usb one");
  EXPECT_EQ(be(devs[2].wipe_state), wipe_none);

  auto items = records_of<config_item>(payload(alice + "query config"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text(items[0].itemname, 32), "alpha");
  EXPECT_EQ(text(items[0].itemvalue, 32), "1");
  EXPECT_EQ(text(items[1].itemname, 32), "beta");
  EXPECT_EQ(text(items[1].itemvalue, 32), "two");
}

TEST_P(Commands, WipesMoveDevicesThroughTheirStates) {
  struct step {
    std::string verb;
    std::string devices;                                      // as the library appends them
    std::vector<std::pair<std::string, std::int32_t>> reply;  // name, state
  };
  // The steps build on one another. C: goes from requested to in progress to done and then stays
  // done, even when cancelled. usb one is cancelled while in progress and can be requested again;
  // cancelling disk3, which was never requested, leaves it at none. The last colon separates name
  // from argument, so C::7 is device C: with 7. Replies follow the order of the request.
  const step steps[] = {
      {"wipe", " usb one:5 C::7", {{"usb one", wipe_requested}, {"C:", wipe_requested}}},
      {"progress", " C::0", {{"C:", wipe_in_progress}}},
      {"progress", " C::0 usb one:0", {{"C:", wipe_done}, {"usb one", wipe_in_progress}}},
      {"progress", " C::0", {{"C:", wipe_done}}},
      {"cancel",
       " usb one:0 C::0 disk3:0",
       {{"usb one", wipe_cancelled}, {"C:", wipe_done}, {"disk3", wipe_none}}},
      {"wipe", " usb one:-9", {{"usb one", wipe_requested}}},
      {"wipe", "", {}},
  };
  for (const auto& s : steps) {
    auto recs =
        records_of<device_record>(payload(alice + "cmd wipe dev " + s.verb + " " + s.devices));
    // Must be an ASSERT: the loop below indexes s.reply by the number of records received.
    ASSERT_EQ(recs.size(), s.reply.size()) << s.verb << s.devices;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(text(recs[i].devname, 72), s.reply[i].first) << s.verb << s.devices;
      EXPECT_EQ(be(recs[i].wipe_state), s.reply[i].second) << s.verb << s.devices << " " << i;
    }
  }
  // The caller's argument is kept with the request that set it.
  transaction t(*store_, txn_mode::read);
  // The second wipe replaced the 5 of the first one with -9.
  EXPECT_EQ(store_->find_device("usb one")->wipe_arg, -9);
  // The progress and cancel steps sent 0 for C:, yet the 7 from its wipe request is still there:
  // only a wipe sets the argument.
  EXPECT_EQ(store_->find_device("C:")->wipe_arg, 7);
  t.commit();
}

TEST_P(Commands, AWipeOfAnUnknownDeviceChangesNone) {
  // usb one exists and comes first, yet it must stay untouched: the whole list has to be valid
  // before a device changes. snapshot() includes state and argument, so a partial change would
  // show.
  expect_refused(alice + "cmd wipe dev wipe  usb one:5 nosuch:1");
  expect_refused(alice + "cmd wipe dev wipe usb one:5");    // one space only
  expect_refused(alice + "cmd wipe dev wipe  usb one");     // no argument
  expect_refused(alice + "cmd wipe dev wipe  usb one:5x");  // not a number
  expect_refused(alice + "cmd wipe dev erase  usb one:5");  // no such action
  // Well formed, but too large for a 32-bit argument, so it is refused and not cut down.
  expect_refused(alice + "cmd wipe dev wipe  usb one:99999999999");
}

TEST_P(Commands, FileWipesArriveUnchanged) {
  // Spaces, shell characters, backslashes and a tab must be stored exactly as sent, with nothing
  // expanded. The last entry contains double quotes and is the one to be refused.
  const std::string paths[] = {"/home/a/with space.txt", "/home/a/$HOME;rm -rf `id`.txt",
                               "C:\\Users\\a b\\x.doc", "/tab\there", "'quoted' \"no\""};
  std::int64_t last = 0;
  // The bound i + 1 leaves out the last path, which is sent separately below.
  for (std::size_t i = 0; i + 1 < std::size(paths); ++i) {
    auto p = payload(alice + "cmd wipe file " + paths[i]);
    std::int64_t n = std::stoll(std::string(p.begin(), p.end()));
    // The payload is the wipe's number as decimal text, and later wipes get higher numbers.
    EXPECT_GT(n, last);
    last = n;
  }
  expect_refused(alice + "cmd wipe file " +
                 paths[4]);  // a double quote cannot come from the library
  transaction t(*store_, txn_mode::read);
  auto wipes = store_->file_wipes();
  t.commit();
  // Four of the five paths were accepted. The ASSERT also keeps the index into paths valid in the
  // loop.
  ASSERT_EQ(wipes.size(), 4u);
  for (std::size_t i = 0; i < wipes.size(); ++i) {
    EXPECT_EQ(wipes[i].path, paths[i]);
    EXPECT_EQ(wipes[i].userid, alice_id);
    EXPECT_EQ(wipes[i].clientip, "192.0.2.5");  // the session's, not the caller's
  }
}

TEST_P(Commands, JournalInsert) {
  auto p = payload(alice + journal_sql(alice_id, "10.1.2.3", "FC-B", 2,
                                       "F0000000000000000000000000000000000b", 4, thumb));
  EXPECT_EQ(std::string(p.begin(), p.end()), "1");
  // Empty strings and negative numbers are valid values. The reply is the id of the new row, here
  // 2.
  p = payload(alice + journal_sql(alice_id, "", "", -5, "", -1, thumb));
  EXPECT_EQ(std::string(p.begin(), p.end()), "2");
  std::vector<journal_entry> rows;
  transaction t(*store_, txn_mode::read);
  store_->for_each_journal([&](const journal_entry& e) { rows.push_back(e); });
  t.commit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].userid, alice_id);
  EXPECT_EQ(rows[0].timestamp, clock_.now / 1000);  // the server's clock: "current"
  EXPECT_EQ(rows[0].clientip, "192.0.2.5");         // the session's address, not the row's claim
  EXPECT_EQ(rows[0].filecode, "FC-B");
  EXPECT_EQ(rows[0].copyno, 2);
  EXPECT_EQ(rows[0].ident, "F0000000000000000000000000000000000b");
  EXPECT_EQ(rows[0].operation, 4);
  EXPECT_EQ(rows[0].thumbprint, thumb);
  EXPECT_EQ(rows[1].copyno, -5);
  EXPECT_EQ(rows[1].operation, -1);

  // A row for another user is refused, whoever's session it comes with.
  expect_refused(alice + journal_sql(bob_id, "", "FC", 1, "", 1, thumb));
  expect_refused(bob + journal_sql(alice_id, "", "FC", 1, "", 1, thumb));
}

TEST_P(Commands, ConfigurationBatch) {
  // An item without a name refuses the whole batch.
  expect_refused(alice + "cmd sql \"" + config_statement("beta", "2") + ";" +
                 config_statement("", "x") + "\"");

  // The semicolon inside the value a b;c must not be taken for the one that separates two items.
  auto p = payload(alice + "cmd sql \"" + config_statement("beta", "2") + ";" +
                   config_statement("gamma", "a b;c") + "\"");
  EXPECT_EQ(std::string(p.begin(), p.end()), "2");
  p = payload(alice + "cmd sql \"\"");  // an empty batch, as count 0 sends
  EXPECT_EQ(std::string(p.begin(), p.end()), "0");
  auto items = records_of<config_item>(payload(alice + "query config"));
  // alpha and beta were seeded and gamma is new. beta was replaced and not added a second time, so
  // there are three items and not four.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(text(items[1].itemname, 32), "beta");
  EXPECT_EQ(text(items[1].itemvalue, 32), "2");
  EXPECT_EQ(text(items[2].itemname, 32), "gamma");
  EXPECT_EQ(text(items[2].itemvalue, 32), "a b;c");

  // A name given twice in one batch: the last item wins, whatever the
  // store does to keep concurrent batches apart.
  p = payload(alice + "cmd sql \"" + config_statement("gamma", "first") + ";" +
              config_statement("alpha", "x") + ";" + config_statement("gamma", "last") + "\"");
  // The reply counts the items in the batch, 3, although they name only two different settings.
  EXPECT_EQ(std::string(p.begin(), p.end()), "3");
  items = records_of<config_item>(payload(alice + "query config"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(text(items[0].itemvalue, 32), "x");
  EXPECT_EQ(text(items[2].itemvalue, 32), "last");
}

TEST_P(Commands, OnlyTheLibrarysStatementsAreAccepted) {
  const std::string j = journal_sql(alice_id, "1.2.3.4", "FC", 1, "F0", 3, thumb);
  const std::string c = config_statement("alpha", "9");
  // Changes the first occurrence only. If the pattern is absent the test fails and says so, which
  // keeps a row from sending the statement unaltered after the helper's format changes.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    std::size_t at = s.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from << " in " << s;
      return s;
    }
    return s.replace(at, from.size(), to);
  };
  // Each row departs from an accepted statement in one respect, such as a tab, a space, letter
  // case or an extra clause. The two altered thumbprints have an uppercase part and 39 digits. The
  // 32-character name and value leave no room for a NUL in their 32-byte fields.
  const std::string refused[] = {
      replace(j, "\t\t\t\t\t\"insert", "\t\t\t\t\"insert"),  // one tab less
      replace(j, "tabqvr_jour", "tabqvr_config"),
      replace(j, "current", "'0'"),
      replace(j, "')\"", "'); delete from tabqvr_jour; --\""),
      j + " ",
      replace(j, "'7',current", "'7' OR 1=1,current"),
      replace(j, thumb, "0123456789ABCDEF0123456789abcdef01234567"),
      replace(j, thumb, "0123456789abcdef0123456789abcdef0123456"),
      replace(j, ",3,'", ",3 ,'"),
      replace(j, ",3,'", ",99999999999,'"),
      replace(j, "'FC'", "'F\"C'"),
      "cmd sql \"" + c + "\" ",
      "cmd sql \"" + c,
      "cmd sql \"" + c + ";\"",
      "cmd sql \"" + c + ";;" + c + "\"",
      "cmd sql \"" + replace(c, "values('alpha'", "values('beta'") + "\"",
      "cmd sql \"" + replace(c, "', '9')", "', '9'), ('x', 'y')") + "\"",
      "cmd sql \"" + replace(c, "delete", "DELETE") + "\"",
      "cmd sql \"" + config_statement("alpha", std::string(32, 'v')) + "\"",
      "cmd sql \"" + config_statement(std::string(32, 'n'), "v") + "\"",
      "cmd sql \"drop table tabqvr_jour\"",
      "cmd sql \"select * from users\"",
      "cmd sql",
      "cmd sql ",
  };
  // The tokens are valid, so each refusal is due to the statement itself.
  for (const auto& sql : refused) expect_refused(alice + sql);
}

TEST_P(Commands, ReportsAreProducedFetchedAndRemoved) {
  // Enough journal rows for a report of several pieces.
  for (int i = 0; i < 700; ++i) {
    (void)payload(alice + journal_sql(alice_id, "10.0.0.1", "FC,x", i,
                                      "F0000000000000000000000000000000000b", 1, thumb));
  }
  auto path_bytes = payload(alice + "query report journal");
  const std::string path(path_bytes.begin(), path_bytes.end());
  ASSERT_TRUE(path.starts_with("reports/journal-")) << path;
  ASSERT_TRUE(path.ends_with(".csv")) << path;
  // Drops the 8 characters of reports/. Downloads take the bare name, while unlink takes the whole
  // path.
  const std::string name = path.substr(8);
  EXPECT_NE(payload(alice + "query report journal"), path_bytes);  // a new name each time

  std::string whole;
  // Reads in steps of 65536 bytes, the largest piece allowed. An offset at or past the end gives
  // an empty payload and ends the loop, so the file's size need not be known beforehand.
  for (std::size_t offset = 0;; offset += 65536) {
    auto piece = payload(alice + "sftp download " + name + " " + std::to_string(offset) + " 65536");
    if (piece.empty()) break;
    EXPECT_LE(piece.size(), 65536u);
    whole.append(piece.begin(), piece.end());
  }
  // Makes sure the loop really had to join several pieces; with fewer rows it would prove nothing
  // about offsets.
  EXPECT_GT(whole.size(), 65536u);
  EXPECT_TRUE(whole.starts_with(
      "id,userid,timestamp,clientip,filecode,copyno,ident,operation,thumbprint\r\n1,7,"));
  // The comma in the file code forces quotes around that cell. 699 is the last copy number
  // inserted, so the row comes from the end of the report.
  EXPECT_NE(whole.find(",192.0.2.5,\"FC,x\",699,"), std::string::npos);
  // Offset first, then length: 5 bytes starting at index 10, wherever the piece boundaries were.
  auto tail = payload(alice + "sftp download " + name + " 10 5");
  EXPECT_EQ(std::string(tail.begin(), tail.end()), whole.substr(10, 5));

  // Success is the character 0 as a one-byte payload, not an empty one. Removing the same report
  // again is refused.
  EXPECT_EQ(payload(alice + "cmd unlink " + path), (std::vector<std::uint8_t>{'0'}));
  expect_refused(alice + "cmd unlink " + path);
  expect_refused(alice + "sftp download " + name + " 0 65536");

  for (const char* report : {"documents", "devices"}) {
    auto p = payload(alice + "query report " + report);
    std::string n(p.begin() + 8, p.end());
    auto content = payload(alice + "sftp download " + n + " 0 65536");
    std::string csv(content.begin(), content.end());
    if (std::string_view(report) == "documents") {
      // Fields the seed left out, here copy number, file size and aux_value, come out as 0.
      EXPECT_NE(
          csv.find("/home/a/$x;y`z/c.txt,C:,FC-C,0,0,F0000000000000000000000000000000000c,0\r\n"),
          std::string::npos)
          << csv;
    } else {
      // Rows are sorted by device name, and each line, the last included, ends in CR LF.
      EXPECT_EQ(csv,
                "devname,dev_value,wipe_state,wipe_arg\r\nC:,-2,0,0\r\ndisk3,70000,0,0\r\n"
                "usb one,5,0,0\r\n");
    }
  }
}

TEST_P(Commands, ReportNamesStayInsideTheFolder) {
  auto p = payload(alice + "query report devices");
  const std::string path(p.begin(), p.end());
  const std::string name = path.substr(8);
  // Each verb accepts its own form only: download refuses a path, even the right one, and unlink
  // refuses a bare name. The length must lie between 1 and 65536 and the offset may not be
  // negative, so 65537, 0 and -1 are all refused.
  const std::string refused[] = {
      "query report passwd",
      "query report ../journal",
      "query report journal ",
      "sftp download ../" + name + " 0 100",
      "sftp download " + path + " 0 100",
      "sftp download ../zkqvrctl.db 0 100",
      "sftp download /etc/passwd 0 100",
      "sftp download . 0 100",
      "sftp download " + name + " 0 65537",
      "sftp download " + name + " 0 0",
      "sftp download " + name + " -1 100",
      "sftp download " + name + " 0",
      "sftp download " + name + " x 100",
      "cmd unlink " + name,
      "cmd unlink reports/../zkqvrctl.db",
      "cmd unlink reports/",
      "cmd unlink /etc/passwd",
  };
  for (const auto& c : refused) expect_refused(alice + c);
  // Still there after all of that.
  EXPECT_EQ(payload(alice + "sftp download " + name + " 0 7"),
            (std::vector<std::uint8_t>{'d', 'e', 'v', 'n', 'a', 'm', 'e'}));
}

TEST_P(Commands, ReportCellsThatSpreadsheetsWouldRunAreText) {
  {
    transaction t(*store_, txn_mode::write);
    // The four fields are name, value, wipe state and wipe argument, in the same order as the
    // report's columns.
    store_->add_device({"=HYPERLINK(\"http://x\",\"y\")", -4, 0, 0});
    store_->add_device({"@SUM(A1)", 0, 0, 0});
    store_->add_device({"+1", 0, 0, 0});
    store_->add_device({"-1", 0, 0, 0});
    store_->add_device({"a=b", 0, 0, 0});
    t.commit();
  }
  auto p = payload(alice + "query report devices");
  auto content =
      payload(alice + "sftp download " + std::string(p.begin() + 8, p.end()) + " 0 65536");
  // Text cells that begin with =, +, - or @ get a leading apostrophe; a=b does not, since only the
  // first character matters. The number -4 stays a plain number. The apostrophe goes inside the
  // CSV quotes, and sorting uses the stored name without it.
  EXPECT_EQ(std::string(content.begin(), content.end()),
            "devname,dev_value,wipe_state,wipe_arg\r\n"
            "'+1,0,0,0\r\n"
            "'-1,0,0,0\r\n"
            "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",-4,0,0\r\n"
            "'@SUM(A1),0,0,0\r\n"
            "C:,-2,0,0\r\n"
            "a=b,0,0,0\r\n"
            "disk3,70000,0,0\r\n"
            "usb one,5,0,0\r\n");

  (void)payload(alice + journal_sql(alice_id, "-10.0.0.1", "=1+2", -3, "@x", -5, thumb));
  p = payload(alice + "query report journal");
  content = payload(alice + "sftp download " + std::string(p.begin() + 8, p.end()) + " 0 65536");
  const std::string csv(content.begin(), content.end());
  // The address cell is the session's own now, whatever the row claimed.
  EXPECT_EQ(csv.find("-10.0.0.1"), std::string::npos) << csv;
  // The text cells =1+2 and @x get the apostrophe, while the numbers -3 and -5 in the same row do
  // not.
  EXPECT_NE(csv.find(",'=1+2,-3,'@x,-5," + std::string(thumb) + "\r\n"),
            std::string::npos)
      << csv;
}

// The bound and the lifetime are store settings; every report made prunes
// the expired ones first.
TEST_P(Commands, ReportsAreBoundedPerUserAndExpire) {
  {
    transaction t(*store_, txn_mode::write);
    // Two reports per user and 60 s of life, so both limits can be reached within a few calls.
    store_->set_setting(report_limit_setting, "2");
    store_->set_setting(report_lifetime_setting, "60");
    t.commit();
  }
  auto make = [&](const std::string& who) {
    auto p = payload(who + "query report devices");
    return std::string(p.begin(), p.end());
  };
  const std::string first = make(alice);
  const std::string second = make(alice);
  // The third report is one too many. The error text is examined here, which expect_refused()
  // would not do.
  served over = call(alice + "query report devices");
  EXPECT_FALSE(over.ok());
  EXPECT_TRUE(over.reply.empty());
  EXPECT_NE(over.error.find("too many undelivered reports"), std::string::npos) << over.error;
  EXPECT_EQ(over.error.find('\n'), std::string::npos);
  (void)make(bob);  // another user's place

  clock_.now += 30 * 1000;
  EXPECT_EQ(payload(alice + "cmd unlink " + first), (std::vector<std::uint8_t>{'0'}));
  const std::string third = make(alice);  // a delivered report freed its place
  // The second and third reports fill both places again, so the unlink freed exactly one.
  expect_refused(alice + "query report devices");

  // 61 s after the first two: the second is gone, the third (made at +30 s)
  // still there, and there is room again.
  clock_.now += 31 * 1000;
  // Time is now 61 s. The second report, made at 0 s, has outlived its 60 s, while the third is 31
  // s old. With only that one left for alice, the fourth fits within the limit of two.
  const std::string fourth = make(alice);
  expect_refused(alice + "sftp download " + second.substr(8) + " 0 10");
  EXPECT_FALSE(payload(alice + "sftp download " + third.substr(8) + " 0 10").empty());
  EXPECT_FALSE(payload(alice + "sftp download " + fourth.substr(8) + " 0 10").empty());

  // A damaged setting is said, not taken for a number.
  {
    transaction t(*store_, txn_mode::write);
    store_->set_setting(report_limit_setting, "lots");
    t.commit();
  }
  // The value lots is no number. The command has to fail and name the setting, not fall back to
  // some limit unnoticed.
  served bad = call(alice + "query report devices");
  EXPECT_NE(bad.error.find("report_limit"), std::string::npos) << bad.error;
}

TEST_P(Commands, BadInputIsRefusedWithOneLine) {
  // Covers length, control characters, parent folders, quoting and unknown verbs. The \x01 literal
  // is split because the b after it would otherwise be read as part of the hex escape, and the
  // login row states its length of 13 to keep the embedded NUL. Names of 40, 72 and 66 characters
  // fill their fields and leave no room for a terminator.
  const std::string refused[] = {
      std::string(8192, 'a'),
      alice + "cmd wipe file /" + std::string(8192, 'x'),
      alice +
          "cmd wipe file /a\x01"
          "b",
      alice + "cmd wipe file /a\x7f",
      alice + "cmd wipe file /a\x1b[31m",
      std::string("login alice\x00x", 13),
      alice + "cmd wipe file /home/../etc/passwd",
      alice + "cmd wipe file ..",
      alice + "cmd wipe file C:\\a\\..\\b",
      alice + "cmd wipe file ",
      alice + "query localfile \"/home/a/..\"",
      alice + "query localfile /home/a",
      alice + "query localfile \"/home/a",
      alice + "query localfile \"/home/\"a\"",
      alice + "query filewithident " + std::string(40, 'F'),
      alice + "query filewithident ",
      "query device " + std::string(72, 'd'),
      "query device ",
      "login " + std::string(66, 'u') + " pw",
      "login alice",
      "login  right horse",
      "",
      "rm -rf /",
      alice + "query",
      alice + "query localdev ",
      alice + "query configs",
      alice + "cmd",
      alice + "cmd shell id",
  };
  for (const auto& c : refused) expect_refused(c);
  // Just below the limit is still a command.
  std::string longest = alice + "cmd wipe file /";
  // resize() pads the path with x until the whole command, tokens included, is command_max - 1
  // characters long.
  longest.resize(command_max - 1, 'x');
  EXPECT_TRUE(call(longest).ok());
}

// Runs each test above once per row of test_backends(), with the backend's name in the test name.
// The list is built when the tests are registered, before any of them runs.
INSTANTIATE_TEST_SUITE_P(Stores, Commands, testing::ValuesIn(test_backends()), backend_name);

}  // namespace
}  // namespace zkq::test
