// Login online and against the identity file; writing the identity file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "support/access.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace vz {
namespace {

using test::read_file;
using test::reply_text;
using test::scoped_env;
using test::write_file;

// Drives qvrapi_login and qvrapi_generate_id against a fake client, whose canned replies and call
// count show whether a login went to the server or was settled from the file id-<user> in the
// configuration directory. This helper builds the record in host order, wire() turns it into the
// bytes that both the server and the identity file use, and same() compares whole records. Online
// tests set vsh.reply before logging in; offline tests first write an identity file. Refusal tests
// prefill the output with 0xAB so that a partial copy shows.
login_record sample(const char* user = "alice") {
  login_record rec{};
  rec.userid = 0x01020304;
  // The record starts zeroed and the copy stops one byte short, so even a name that fills the
  // field keeps its terminator.
  std::strncpy(rec.username, user, sizeof rec.username - 1);
  std::strcpy(rec.auth_id, "AUTH-ID-0001");
  std::strcpy(rec.auth_code, "C0DE42");
  std::strcpy(rec.clientip, "192.0.2.7");
  return rec;
}

// What the server sends: the record with userid big-endian.
std::string wire(const login_record& rec) {
  // The text fields travel as they are; only userid, which must be the first four bytes of the
  // record, is rewritten below.
  std::string s(reinterpret_cast<const char*>(&rec), sizeof rec);
  const auto id = static_cast<std::uint32_t>(rec.userid);
  // Highest byte first whatever the host: 0x01020304 becomes 01 02 03 04, where a little-endian
  // host holds 04 03 02 01.
  s[0] = static_cast<char>(id >> 24);
  s[1] = static_cast<char>(id >> 16);
  s[2] = static_cast<char>(id >> 8);
  s[3] = static_cast<char>(id);
  return s;
}

// Compares the bytes behind the string terminators too, so stray data in the unused tail of a
// field counts as a difference.
bool same(const login_record& a, const login_record& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

login_record filled(unsigned char byte) {
  login_record rec;
  std::memset(&rec, byte, sizeof rec);
  return rec;
}

// GoogleTest builds a new fixture object for each test, so vsh and conf, which come from
// channel_env, must be set up within the test that uses them.
class Login : public ::testing::Test, protected test::channel_env {
 protected:
  int login(const char* user, const char* password, login_record& out) {
    return qvrapi_login("srv.example", "2222", user, password, &out);
  }
};

TEST_F(Login, OnlineCopiesTheRecordInHostOrder) {
  vsh.reply(0, reply_text(wire(sample())));
  login_record out = filled(0xAB);
  ASSERT_EQ(login("alice", "secret", out), 0);
  EXPECT_TRUE(same(out, sample()));
  // The four bytes differ, so a missed conversion would read 0x04030201 on a little-endian host
  // and fail here.
  EXPECT_EQ(out.userid, 0x01020304);
  ASSERT_EQ(vsh.calls(), 1);
  EXPECT_EQ(vsh.command(1), "login alice secret");
}

TEST_F(Login, OnlineTraceLeavesThePasswordOut) {
  scoped_env on("QVR_TRACE", nullptr);
  vsh.reply(0, reply_text(wire(sample())));
  login_record out{};
  testing::internal::CaptureStdout();
  // The result is kept and checked only after the capture ends; a failure message printed earlier
  // would land in the captured text.
  int rc = login("alice", "pw-never-shown", out);
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  // Shows that the trace was printed at all; without this the search for the password below would
  // also pass on empty output.
  EXPECT_NE(shown.find("qvrs@srv.example login alice"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("pw-never-shown"), std::string::npos) << shown;
}

TEST_F(Login, OnlineRepliesOfTheWrongSize) {
  const std::string rec = wire(sample());
  struct row {
    const char* name;
    std::string reply;
    int want;
  };
  // The record is 136 bytes, so the first two rows miss it by one on either side. A reply header
  // with a bad payload gives -1, while text without the header gives -3.
  const row rows[] = {
      {"135 bytes", reply_text(rec.substr(0, 135)), -1},
      {"137 bytes", reply_text(rec + "x"), -1},
      {"empty payload", "response from zkqvrctl(0)\n.\n", -1},
      {"no reply header", "Permission denied (publickey).\n", -3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vsh.reply(0, r.reply);
    login_record out = filled(0xAB);
    EXPECT_EQ(login("alice", "secret", out), r.want);
    EXPECT_TRUE(same(out, filled(0xAB)));
  }
}

TEST_F(Login, RefusedValuesNeverRunTheClient) {
  // The limit on user and password together is separate from the one on the password: 502
  // characters pass with a two-letter name (504) but not with a three-letter one (505).
  const std::string pw502(502, 'p'), pw503(503, 'p'), user3(3, 'u');
  struct row {
    const char* user;
    const char* password;
    const char* host;
    const char* port;
  };
  const row rows[] = {
      {"alice", "se\"cret", "srv", "22"},
      {"alice", "se\ncret", "srv", "22"},
      {"alice", "se\rcret", "srv", "22"},
      {"al\"ice", "secret", "srv", "22"},
      {"alice", pw503.c_str(), "srv", "22"},
      {user3.c_str(), pw502.c_str(), "srv", "22"},  // 505 together
      {nullptr, "secret", "srv", "22"},
      {"alice", nullptr, "srv", "22"},
      {"alice", "secret", "-oX", "22"},
      {"alice", "secret", "srv", "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user ? r.user : "(null)");
    login_record out = filled(0xAB);
    EXPECT_EQ(qvrapi_login(r.host, r.port, r.user, r.password, &out), -1);
    EXPECT_TRUE(same(out, filled(0xAB)));
  }
  EXPECT_EQ(qvrapi_login("srv", "22", "alice", "secret", nullptr), -1);
  // Checked once after all the rows, so a single refused value that still reached the client would
  // show up here.
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Login, LongestAllowedValuesGoOnline) {
  vsh.reply(0, reply_text(wire(sample())));
  const std::string pw502(502, 'p'), user2(2, 'u');
  login_record out{};
  EXPECT_EQ(login(user2.c_str(), pw502.c_str(), out), 0);  // 504 together
  // The whole command is 6 + 2 + 1 + 502 = 511 characters; comparing all of it shows that neither
  // value was cut.
  EXPECT_EQ(vsh.command(1), "login uu " + pw502);
}

TEST_F(Login, OfflineAfterGenerateIdWithoutTheServer) {
  const login_record rec = sample();
  ASSERT_EQ(qvrapi_generate_id(&rec, "secret"), 0);
  const std::string file = read_file(conf.file("id-alice"));
  // Record, then verifier, whose length is that of the password plus 9: for "secret" 136 + 6 + 9 =
  // 151 bytes.
  ASSERT_EQ(file.size(), 136u + 6 + 9);
  EXPECT_EQ(file.substr(0, 136), wire(rec));
  EXPECT_EQ(file.find("secret"), std::string::npos);  // no password in the clear
  EXPECT_TRUE(test::private_to_owner(conf.file("id-alice")));

  login_record out = filled(0xAB);
  ASSERT_EQ(login("alice", "secret", out), 0);
  EXPECT_TRUE(same(out, rec));

  // A wrong password is final: the server is not asked, nothing is copied.
  out = filled(0xAB);
  // Differs from the right password only in the case of its last letter, so a comparison that
  // ignores case or stops early would let it in.
  EXPECT_EQ(login("alice", "secreT", out), -1);
  EXPECT_EQ(login("alice", "", out), -1);
  EXPECT_TRUE(same(out, filled(0xAB)));
  EXPECT_EQ(vsh.calls(), 0);
}

// A stored verifier of any other length than the password's (L = length
// + 9) is no match, however many of its bytes agree.
TEST_F(Login, StoredVerifierMustBeExactlyThePasswordsLength) {
  const login_record rec = sample();
  ASSERT_EQ(qvrapi_generate_id(&rec, "secret"), 0);
  const std::string path = conf.file("id-alice");
  const std::string good = read_file(path);
  ASSERT_EQ(good.size(), 136u + 6 + 9);
  // The sizes are 137, 141, 150, 152 and 551 against the right 151. All of them agree with the
  // good file as far as both reach, so comparing only the shorter length would accept them. At 137
  // a single verifier byte is enough to make the file decide; only a bare 136-byte record sends
  // login online.
  const std::string variants[] = {good.substr(0, 137), good.substr(0, 136 + 5),
                                  good.substr(0, good.size() - 1), good + "x",
                                  good + std::string(400, '\0')};
  for (const std::string& v : variants) {
    SCOPED_TRACE(v.size());
    write_file(path, v);
    login_record out = filled(0xAB);
    EXPECT_EQ(login("alice", "secret", out), -1);
    EXPECT_TRUE(same(out, filled(0xAB)));
  }
  EXPECT_EQ(vsh.calls(), 0);
}

// The identity file's verifier is the documented transform (see the
// contract's vectors), salted with the user name, and files of the earlier
// transform never verify.
TEST_F(Login, VerifierFormatVersionTwo) {
  login_record rec = sample("alice");
  ASSERT_EQ(qvrapi_generate_id(&rec, "correct horse"), 0);
  // 13 password characters + 9 = 22 bytes. The fixed bytes pin the format: a change to the
  // transform fails here, and would also stop identity files already written from verifying.
  const unsigned char alice[] = {0xfd, 0xbd, 0x8e, 0x0e, 0xf2, 0x8a, 0xa5, 0x44, 0x26, 0x1c, 0x2e,
                                 0x50, 0x39, 0xa2, 0x05, 0x53, 0x6c, 0x51, 0x3e, 0xae, 0x92, 0xf6};
  EXPECT_EQ(read_file(conf.file("id-alice")).substr(136),
            std::string(reinterpret_cast<const char*>(alice), sizeof alice));
  rec = sample("bob");
  ASSERT_EQ(qvrapi_generate_id(&rec, "correct horse"), 0);
  EXPECT_NE(read_file(conf.file("id-bob")).substr(136),
            read_file(conf.file("id-alice")).substr(136))
      << "one password, two users: two verifiers";

  // Version 1: PBKDF2-HMAC-SHA256("pw#vzid:v1#", "vizedururid/id/1", 600000, 11).
  const unsigned char v1[] = {0xba, 0x56, 0xcf, 0x66, 0x5b, 0x3c, 0xb7, 0x1c, 0xc5, 0x77, 0x93};
  // The old verifier has the length expected for "pw", 2 + 9 = 11, so the length check cannot be
  // what refuses it.
  write_file(conf.file("id-alice"),
             wire(sample("alice")) + std::string(reinterpret_cast<const char*>(v1), sizeof v1));
  login_record out{};
  EXPECT_EQ(login("alice", "pw", out), -1);
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Login, EveryByteOfTheStoredVerifierCounts) {
  const login_record rec = sample();
  ASSERT_EQ(qvrapi_generate_id(&rec, "secret"), 0);
  const std::string path = conf.file("id-alice");
  const std::string good = read_file(path);
  // In the 151-byte file these lead to offsets 136, 143 and 150: both ends of the verifier and one
  // byte between them.
  const std::size_t first = 136, last = good.size() - 1;
  for (std::size_t at : {first, first + 7, last}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    // Flips one bit in a fresh copy of the good file, so exactly one byte is wrong in each pass.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    write_file(path, bad);
    login_record out = filled(0xAB);
    EXPECT_EQ(login("alice", "secret", out), -1);
    EXPECT_TRUE(same(out, filled(0xAB)));
  }
  EXPECT_EQ(vsh.calls(), 0);
}

// id-alice must hold alice's record: bob's record beside a verifier of
// alice's password logs nobody in (and never as "alice" with bob's tokens).
TEST_F(Login, AnIdentityFileHoldingAnotherUsersRecordIsRefused) {
  const login_record alice = sample("alice");
  ASSERT_EQ(qvrapi_generate_id(&alice, "secret"), 0);
  // Taken from a file that generate_id wrote, so it matches the password, and a refusal below can
  // only come from the record's user name.
  const std::string verifier = read_file(conf.file("id-alice")).substr(136);
  // Besides a plain stranger, these try a difference in case, a longer name that starts with
  // "alice", and an empty name.
  for (const char* other : {"bob", "alicE", "alice2", ""}) {
    SCOPED_TRACE(other);
    login_record rec = sample(other);
    rec.userid = 7;
    write_file(conf.file("id-alice"), wire(rec) + verifier);
    login_record out = filled(0xAB);
    EXPECT_EQ(login("alice", "secret", out), -1);
    EXPECT_TRUE(same(out, filled(0xAB)));
  }
  EXPECT_EQ(vsh.calls(), 0);
  // The same verifier beside alice's own record logs in.
  write_file(conf.file("id-alice"), wire(alice) + verifier);
  login_record out{};
  EXPECT_EQ(login("alice", "secret", out), 0);
  EXPECT_TRUE(same(out, alice));
}

TEST_F(Login, IdentityFileWithoutVerifierGoesOnline) {
  login_record stale = sample();
  // Differs from the server's userid, so the comparison below tells whether the record came from
  // the reply or from the file.
  stale.userid = 99;
  write_file(conf.file("id-alice"), wire(stale));  // record only
  vsh.reply(0, reply_text(wire(sample())));
  login_record out{};
  EXPECT_EQ(login("alice", "secret", out), 0);
  EXPECT_TRUE(same(out, sample()));
  EXPECT_EQ(vsh.calls(), 1);
}

TEST_F(Login, ProfileDirectoryWhenConfDirIsEmpty) {
  test::temp_dir home;
  const login_record rec = sample();
  {
    scoped_env c("CONF_DIR", home.path().c_str());
    ASSERT_EQ(qvrapi_generate_id(&rec, "secret"), 0);
  }
  // An empty CONF_DIR counts as not set for login, which then looks in USERPROFILE, where the file
  // was written above.
  scoped_env c("CONF_DIR", "");
  scoped_env u("USERPROFILE", home.path().c_str());
  login_record out{};
  EXPECT_EQ(login("alice", "secret", out), 0);
  EXPECT_TRUE(same(out, rec));
  EXPECT_EQ(vsh.calls(), 0);
  // The writer takes CONF_DIR only.
  EXPECT_EQ(qvrapi_generate_id(&rec, "secret"), -1);
}

TEST_F(Login, NoDirectoryMeansOnline) {
  // A valid identity file in the current directory must not be used.
  const login_record rec = sample();
  ASSERT_EQ(qvrapi_generate_id(&rec, "secret"), 0);
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(conf.path().c_str()), 0);
  scoped_env c("CONF_DIR", nullptr);
  vsh.reply(0, reply_text(wire(sample())));
  login_record out{};
  // Nothing between the two chdir calls may leave the test early, or later tests would run in a
  // temporary directory; so the result is checked after the way back.
  int rc = login("alice", "secret", out);
  EXPECT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vsh.calls(), 1);
}

TEST_F(Login, UserNamesThatNameNoFile) {
  vsh.reply(0, reply_text(wire(sample())));
  // A valid identity file (password "secret") planted wherever each name
  // would lead, so only the name check keeps login from using it.
  std::string identity;
  {
    test::temp_dir sub;
    scoped_env c("CONF_DIR", sub.path().c_str());
    // The planted record belongs to "x" and the server's to "alice", so using a planted file by
    // mistake could not pass for an online login.
    const login_record x = sample("x");
    ASSERT_EQ(qvrapi_generate_id(&x, "secret"), 0);
    identity = test::read_file(sub.file("id-x"));
  }
  ASSERT_FALSE(identity.empty());
  const std::string names[] = {"", ".", "..", "a/b", "a\\b", "c:d", "a/../b"};
  for (const auto& name : names) {
    std::filesystem::path target = conf.path() + "/id-" + name;
    // Names with a slash lead below another directory: "a/b" becomes id-a/b, so id-a has to exist
    // before the file can be planted.
    std::filesystem::create_directories(target.parent_path());
    if (!std::filesystem::is_directory(target)) test::write_file(target.string(), identity);
  }
  test::write_file(conf.file("b"), identity);  // where "a/../b" resolves

  int calls = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    login_record rec = sample(name.c_str());
    EXPECT_EQ(qvrapi_generate_id(&rec, "secret"), -1);
    login_record out{};
    EXPECT_EQ(login(name.c_str(), "secret", out), 0);
    // Each name must add exactly one call: the login asks the server once, and the refused
    // generate_id before it asks nothing.
    EXPECT_EQ(vsh.calls(), ++calls);                   // went online
    EXPECT_EQ(std::strcmp(out.username, "alice"), 0);  // the server's record
  }
  // generate_id wrote nothing over the planted files.
  EXPECT_EQ(test::read_file(conf.file("id-c:d")), identity);
}

TEST_F(Login, FailedIdentityWriteKeepsTheOldFileAndLeavesNoOther) {
  const login_record rec = sample();
  ASSERT_EQ(qvrapi_generate_id(&rec, "old-password"), 0);
  const std::string before = test::read_file(conf.file("id-alice"));
  for (vz::plat_fault kind : {vz::plat_fault::write, vz::plat_fault::sync}) {
    SCOPED_TRACE(static_cast<int>(kind));
    vz::plat_fault_set(kind, 1);
    EXPECT_EQ(qvrapi_generate_id(&rec, "new-password"), -1);
    // Cleared before the checks, so that the armed fault cannot disturb them or the next pass.
    vz::plat_fault_clear();
    EXPECT_EQ(test::read_file(conf.file("id-alice")), before);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(conf.path()))
      ++entries;
    EXPECT_EQ(entries, 1);  // no temporary file left beside it
  }
  login_record out{};
  // The old password still verifies, so the file that survived both failures is usable and not
  // merely present.
  EXPECT_EQ(login("alice", "old-password", out), 0);
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Login, OfflineComparisonTakesAnyPassword) {
  const login_record rec = sample();
  // A quote or a newline is refused when login goes online, but here the password is only compared
  // with the file. The character check must therefore not come before the offline comparison.
  ASSERT_EQ(qvrapi_generate_id(&rec, "with \"quote\"\n"), 0);
  login_record out{};
  EXPECT_EQ(login("alice", "with \"quote\"\n", out), 0);
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Login, GenerateIdReplacesWiderRightsAndFailsCleanly) {
  const std::string path = conf.file("id-alice");
  write_file(path, "old content");
  test::open_to_everyone(path);
  // Makes sure the file really starts out open; otherwise the check for private rights after the
  // rewrite would prove nothing.
  ASSERT_FALSE(test::private_to_owner(path));
  const login_record rec = sample();
  ASSERT_EQ(qvrapi_generate_id(&rec, "secret"), 0);
  EXPECT_TRUE(test::private_to_owner(path));
  EXPECT_EQ(read_file(path).substr(0, 136), wire(rec));

  const std::string pw502(502, 'p'), pw503(503, 'p');
  EXPECT_EQ(qvrapi_generate_id(&rec, pw503.c_str()), -1);
  EXPECT_EQ(qvrapi_generate_id(nullptr, "secret"), -1);
  EXPECT_EQ(qvrapi_generate_id(&rec, nullptr), -1);
  EXPECT_EQ(read_file(path).substr(0, 136), wire(rec));  // untouched by the refusals

  // A directory that is not there: nothing written anywhere.
  scoped_env c("CONF_DIR", conf.file("missing").c_str());
  EXPECT_EQ(qvrapi_generate_id(&rec, "secret"), -1);
  // The missing directory is not created on the way to the failure either.
  EXPECT_FALSE(test::file_exists(conf.file("missing")));
}

TEST_F(Login, LongestPasswordRoundTrip) {
  const std::string pw502(502, 'p');
  const login_record rec = sample("ab");
  ASSERT_EQ(qvrapi_generate_id(&rec, pw502.c_str()), 0);
  // 502 + 9 = 511 verifier bytes behind the 136-byte record, the largest identity file that can be
  // written.
  EXPECT_EQ(read_file(conf.file("id-ab")).size(), 136u + 511);
  login_record out{};
  EXPECT_EQ(qvrapi_login("srv", "22", "ab", pw502.c_str(), &out), 0);  // 504 together
  EXPECT_TRUE(same(out, rec));
  EXPECT_EQ(vsh.calls(), 0);
}

}  // namespace
}  // namespace vz
