/*
 * Builds a fresh store for each parameterised test and gives the tests two ways to judge a
 * command. SetUp() seeds devices, documents and configuration, then adds both users and a live
 * session for each in one transaction, leaving their tokens in alice and bob as a ready command
 * prefix. payload() and expect_refused() both go through call(): the first decodes the framed
 * reply strictly, the second compares snapshot() text taken before and after.
 */
#include "tests/fixture.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

#include "core/password.hpp"
#include "core/seed.hpp"

namespace zkq::test {

namespace {

// In this raw literal the doubled backslashes are JSON escapes, so FC-D's path holds single ones.
// b.txt stands before a.txt, and usb one before C:, so a reply in sorted order cannot be mere
// insertion order.
constexpr const char* fixture_seed = R"json({
  "devices": [{"devname": "usb one", "dev_value": 5}, {"devname": "C:", "dev_value": -2},
              {"devname": "disk3", "dev_value": 70000}],
  "documents": [
    {"path": "/home/a/dir with space/b.txt", "device": "usb one", "filecode": "FC-B",
     "copyno": 2, "filesize": 1234, "ident": "F0000000000000000000000000000000000b",
     "aux_value": -1, "data1_hex": "00ff10", "data2_hex": "abcdef"},
    {"path": "/home/a/dir with space/a.txt", "device": "usb one", "filecode": "FC-A",
     "ident": "F0000000000000000000000000000000000a"},
    {"path": "/home/a/$x;y`z/c.txt", "device": "C:", "filecode": "FC-C",
     "ident": "F0000000000000000000000000000000000c"},
    {"path": "C:\\Users\\a\\d.doc", "filecode": "FC-D", "ident": "F0000000000000000000000000000000000d"},
    {"path": "/other/e.txt", "filecode": "FC-E", "ident": "F0000000000000000000000000000000000e"}],
  "config": [{"name": "alpha", "value": "1"}, {"name": "beta", "value": "two"}]
})json";

}  // namespace

void server_fixture::SetUp() {
  store_ = GetParam().create(dir_.path());
  load_seed(*store_, fixture_seed);
  // One slow hash per test program, shared by both users.
  static const std::string hash = hash_password(right_password);
  transaction t(*store_, txn_mode::write);
  store_->add_user({alice_id, "alice", hash});
  store_->add_user({bob_id, "bob", hash});
  // The clock counts milliseconds and sessions expire in seconds: 1,700,000,000,000 / 1000 + 3600
  // gives 1,700,003,600, one hour ahead.
  const std::int64_t expires = clock_.now / 1000 + 3600;
  store_->add_session({session_key("AliceSessionToken000001", "AliceCode"), alice_id, "alice",
                       "192.0.2.5", expires});
  store_->add_session(
      {session_key("BobSessionToken00000001", "BobCode01"), bob_id, "bob", "192.0.2.6", expires});
  t.commit();
  // The trailing space lets a test append the command directly.
  alice = "AliceSessionToken000001 AliceCode ";
  bob = "BobSessionToken00000001 BobCode01 ";
}

std::vector<std::uint8_t> server_fixture::payload(std::string_view command) {
  served r = call(command);
  EXPECT_TRUE(r.ok()) << command << ": " << r.error;
  auto p = decode_reply(r.reply);
  EXPECT_TRUE(p.has_value()) << command << ": malformed reply " << r.reply;
  // The fallback keeps a malformed reply a plain test failure, since reading an empty optional
  // would be undefined.
  return p.value_or(std::vector<std::uint8_t>{});
}

void server_fixture::expect_refused(std::string_view command) {
  std::string before = snapshot();
  served r = call(command);
  EXPECT_FALSE(r.ok()) << "accepted: " << command;
  EXPECT_TRUE(r.reply.empty()) << command;
  EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  EXPECT_EQ(snapshot(), before) << "changed by: " << command;
}

// Report files are not part of this text, so a test about them has to look at them itself.
std::string server_fixture::snapshot() {
  std::ostringstream s;
  transaction t(*store_, txn_mode::read);
  for (const char* name : {"alice", "bob"}) {
    auto u = store_->find_user(name);
    auto a = store_->find_login_attempts(name, "192.0.2.5");
    s << "user " << (u ? u->userid : 0) << " " << a.failures << " " << a.next_try_ms << "\n";
  }
  for (const auto& x : store_->sessions()) {
    s << "session " << x.username << " " << x.userid << " " << x.expires << "\n";
  }
  for (const auto& d : store_->devices()) {
    s << "device " << d.devname << " " << d.wipe_state << " " << d.wipe_arg << "\n";
  }
  for (const auto& w : store_->file_wipes()) s << "wipe " << w.path << "\n";
  store_->for_each_journal([&](const journal_entry& e) {
    s << "journal " << e.id << " " << e.filecode << " " << e.thumbprint << "\n";
  });
  for (const auto& c : store_->config()) s << "config " << c.name << "=" << c.value << "\n";
  store_->for_each_document([&](const document& d) { s << "document " << d.path << "\n"; });
  t.commit();
  return s.str();
}

std::int32_t be(std::int32_t wire) {
  return static_cast<std::int32_t>(ntohl(static_cast<std::uint32_t>(wire)));
}

std::string text(const char* field, std::size_t width) {
  // strnlen stops at width, so a field filled to its last byte without a NUL is not read past its
  // end.
  return std::string(field, strnlen(field, width));
}

}  // namespace zkq::test
