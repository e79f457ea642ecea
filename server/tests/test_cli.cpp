// The zkqvrctl program itself: its invocations, standard streams and exit
// statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/serve.hpp"
#include "tests/support.hpp"
#include "vizedururid.h"

namespace zkq::test {
namespace {

// Each test starts from its own store, made by the binary itself: user ann with number 5 and a
// password containing a space, and one device, d1. The tests then drive the program as separate
// processes, so whatever carries over from one step to the next has gone through the store.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_zkqvrctl({"--store", store_dir, "init"}).status, 0);
    write_file(dir_.file("seed.json"),
               R"({"users": [{"name": "ann", "password": "pw 1", "userid": 5}],
                                     "devices": [{"devname": "d1"}]})");
    auto r = run_zkqvrctl({"--store", store_dir, "seed", dir_.file("seed.json")});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Imitates an SSH forced command: the requested command arrives in SSH_ORIGINAL_COMMAND, and the
  // first word of SSH_CLIENT is the address recorded with a session.
  run_result serve(const std::string& command) {
    return run_zkqvrctl({"--store", store_dir, "serve"},
                        {"SSH_ORIGINAL_COMMAND=" + command, "SSH_CLIENT=198.51.100.7 4242 22"});
  }

  // "<auth_id> <auth_code> " of a fresh login of ann.
  std::string login() {
    auto r = serve("login ann pw 1");
    auto p = decode_reply(r.out);
    EXPECT_TRUE(p && p->size() == 136) << r.out << r.err;
    // EXPECT_TRUE does not stop the function, so this guard keeps the reads below inside the
    // record when a login fails.
    if (!p || p->size() != 136) return "";
    const char* rec = reinterpret_cast<const char*>(p->data());
    // The record is userid (4 bytes), username (66), auth_id (24), auth_code (10) and clientip
    // (32), 136 in all. So auth_id starts at 4 + 66 = 70 and auth_code at 70 + 24 = 94. Each
    // string is read up to its NUL.
    return std::string(rec + 70) + " " + std::string(rec + 94) + " ";
  }

  // Must stay declared before store_dir, whose initialiser calls dir_.file(); members are
  // initialised in declaration order.
  temp_dir dir_;
  std::string store_dir = dir_.file("store");
};

// True for text whose only newline is its last character. Empty text fails, so a refusal that says
// nothing is caught as well.
bool one_line(const std::string& s) {
  return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

TEST_F(Cli, ServeAnswersOnStandardOutput) {
  std::string tokens = login();
  auto r = serve(tokens + "cmd wipe file /a b");
  EXPECT_EQ(r.status, 0);
  // The payload is the number of the new wipe, 1 in a fresh store; its single character encodes to
  // MQ==.
  EXPECT_EQ(r.out, "response from zkqvrctl(1)\nMQ==\n.\n");
  EXPECT_EQ(r.err, "");

  r = serve(tokens + "query nonsense");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;

  // A bare name removes the variable from the child's environment, so serve finds no command at
  // all, which is different from an empty one.
  r = run_zkqvrctl({"--store", store_dir, "serve"}, {"SSH_ORIGINAL_COMMAND"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;

  r = run_zkqvrctl({"--store", dir_.file("none"), "serve"},
                   {"SSH_ORIGINAL_COMMAND=login ann pw 1"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;
}

TEST_F(Cli, OnlyServeRunsAsAForcedCommand) {
  write_file(dir_.file("more.json"), R"({"devices": [{"devname": "d2"}]})");
  const std::vector<std::vector<std::string>> invocations = {
      {"--store", dir_.file("other"), "init"},
      {"--store", store_dir, "seed", dir_.file("more.json")},
      {"--store", store_dir, "user", "add", "eve"},
      {"--store", store_dir, "journal"},
      {"--store", store_dir, "user", "list"},
      {"--store", store_dir, "user", "list", "--json"},
      {"--store", store_dir, "user", "remove", "ann"},
      {"--store", store_dir, "user", "passwd", "ann"},
      {"--store", store_dir, "session", "list"},
      {"--store", store_dir, "session", "end", "all"},
      {"--store", store_dir, "report", "prune"},
  };
  for (const auto& args : invocations) {
    // An empty value must block these invocations too: what counts is that the variable is set,
    // not what it holds.
    for (const char* value : {"SSH_ORIGINAL_COMMAND=journal", "SSH_ORIGINAL_COMMAND="}) {
      // A password is supplied on standard input so that user add and user passwd cannot fail
      // merely for want of one.
      auto r = run_zkqvrctl(args, {value}, "secret\n");
      EXPECT_NE(r.status, 0) << args[2];
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_EQ(r.out, "") << args[2];
    }
  }
  struct stat st {};
  // The refused init must stop before it creates its folder.
  EXPECT_NE(::stat(dir_.file("other").c_str(), &st), 0);
  std::string tokens = login();
  auto devs = decode_reply(serve(tokens + "query localdev").out);
  ASSERT_TRUE(devs);
  // One device record is 84 bytes, so a second device would have made this 168.
  EXPECT_EQ(devs->size(), 84u);                                        // d2 was not seeded
  // An unknown user gets an empty payload rather than an error, so size 0 shows that eve does not
  // exist.
  EXPECT_EQ(decode_reply(serve("login eve secret").out)->size(), 0u);  // nor eve added
  EXPECT_EQ(decode_reply(serve("login ann pw 1").out)->size(), 136u);  // ann kept her password
  EXPECT_TRUE(serve(tokens + "query localdev").out.starts_with("response"));  // and her session
}

TEST_F(Cli, UserAddTakesThePasswordFromStandardInput) {
  // The first line is the password, with its space kept, and the second line is ignored. The new
  // number is one above ann's 5.
  auto r = run_zkqvrctl({"--store", store_dir, "user", "add", "bea"}, {}, "two words\nignored\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user bea added with number 6\n");
  EXPECT_EQ(decode_reply(serve("login bea two words").out)->size(), 136u);

  // The carriage return belongs to the line ending and not to the password, as the login with
  // plain pw shows.
  r = run_zkqvrctl({"--store", store_dir, "user", "add", "cid", "--userid", "99"}, {}, "pw\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = decode_reply(serve("login cid pw").out);
  ASSERT_EQ(p->size(), 136u);
  // The number fills the first four bytes, highest first, so 99 sits in index 3.
  EXPECT_EQ((*p)[3], 99);  // big-endian user number

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"user", "add", "dan"}, ""},                       // no password
      {{"user", "add", "dan"}, "\n"},                     // an empty one
      {{"user", "add", "ann"}, "pw\n"},                   // taken name
      {{"user", "add", "dan", "--userid", "5"}, "pw\n"},  // taken number
      {{"user", "add", "dan", "--userid", "0"}, "pw\n"},
      {{"user", "add", "dan", "--userid", "x"}, "pw\n"},
      {{"user", "add", "dan", "pw"}, ""},  // a password on the command line is not taken
      {{"user", "add", "d n"}, "pw\n"},
  };
  // Each row goes to a new process against the same store. None may add dan, otherwise the login
  // after the loop would return a record.
  for (const auto& [args, input] : refused) {
    std::vector<std::string> full = {"--store", store_dir};
    full.insert(full.end(), args.begin(), args.end());
    r = run_zkqvrctl(full, {}, input);
    EXPECT_NE(r.status, 0) << args.back();
  }
  EXPECT_EQ(decode_reply(serve("login dan pw").out)->size(), 0u);
}

// Parses one JSON value per line. A last line without a newline is dropped, and a line that is not
// JSON throws, which fails the calling test.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> rows;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t lf = out.find('\n', at);
    if (lf == std::string::npos) break;
    rows.push_back(nlohmann::json::parse(out.substr(at, lf - at)));
    at = lf + 1;
  }
  return rows;
}

TEST_F(Cli, AdministersUsersAndSessions) {
  ASSERT_EQ(run_zkqvrctl({"--store", store_dir, "user", "add", "bea"}, {}, "pw 2\n").status, 0);
  auto r = run_zkqvrctl({"--store", store_dir, "user", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5 ann\n6 bea\n");
  r = run_zkqvrctl({"--store", store_dir, "user", "list", "--json"});
  // Compared as exact text, so the order of the keys and the absence of spaces are part of the
  // expected output.
  EXPECT_EQ(r.out, "{\"name\":\"ann\",\"userid\":5}\n{\"name\":\"bea\",\"userid\":6}\n");

  const std::string ann = login();
  r = run_zkqvrctl({"--store", store_dir, "session", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = json_lines(r.out);
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0]["username"], "ann");
  EXPECT_EQ(rows[0]["userid"], 5);
  EXPECT_EQ(rows[0]["clientip"], "198.51.100.7");
  EXPECT_TRUE(rows[0]["expires"].is_number_integer());
  r = run_zkqvrctl({"--store", store_dir, "session", "list"});
  // Name, number and address come first; the expiry follows as a time ending in Z, which is UTC in
  // ISO 8601.
  EXPECT_TRUE(r.out.starts_with("ann 5 198.51.100.7 ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Z\n")) << r.out;

  // An ended session is told so on standard error, in one line.
  r = run_zkqvrctl({"--store", store_dir, "session", "end", "ann"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 sessions ended\n");
  r = serve(ann + "query localdev");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zkqvrctl: the session has ended; log in again\n");

  // A new password: the old one no longer logs in, and a session made with
  // it has ended.
  const std::string before = login();
  // Shows the session working just before the change, so the refusal below can only come from the
  // new password.
  ASSERT_EQ(serve(before + "query localdev").status, 0);
  r = run_zkqvrctl({"--store", store_dir, "user", "passwd", "ann"}, {}, "pw new\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "password of ann changed, and their sessions ended\n");
  EXPECT_EQ(serve(before + "query localdev").err,
            "zkqvrctl: the session has ended; log in again\n");
  EXPECT_EQ(decode_reply(serve("login ann pw 1").out)->size(), 0u);
  EXPECT_EQ(decode_reply(serve("login ann pw new").out)->size(), 136u);
  EXPECT_EQ(decode_reply(serve("login bea pw 2").out)->size(), 136u);
  // Two sessions are left: ann's from her new password and bea's from the login just above. The
  // refused login made none, and the session in before ended with the password change.
  EXPECT_EQ(run_zkqvrctl({"--store", store_dir, "session", "end", "all"}).out,
            "2 sessions ended\n");

  // Removing bea ends her session; a new bea gets a new number.
  const std::string bea = [&] {
    // Uses the same offsets as login(), 70 and 94. The pointer is read without a check, relying on
    // the same login having been verified a few lines up.
    auto p = decode_reply(serve("login bea pw 2").out);
    const char* rec = reinterpret_cast<const char*>(p->data());
    return std::string(rec + 70) + " " + std::string(rec + 94) + " ";
  }();
  r = run_zkqvrctl({"--store", store_dir, "user", "remove", "bea"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(serve(bea + "query localdev").err, "zkqvrctl: the session has ended; log in again\n");
  EXPECT_EQ(run_zkqvrctl({"--store", store_dir, "user", "list"}).out, "5 ann\n");
  r = run_zkqvrctl({"--store", store_dir, "user", "add", "bea"}, {}, "pw 2\n");
  // bea had number 6, and ann's 5 is the highest one left, yet the answer is 7: a removed user's
  // number is not handed out again.
  EXPECT_EQ(r.out, "user bea added with number 7\n");
  // Adding the same name again must not revive the tokens of the user who was removed.
  EXPECT_EQ(serve(bea + "query localdev").err, "zkqvrctl: the session has ended; log in again\n");

  // Bad input: one line, nothing changed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"user", "remove", "nobody"}, ""},
      {{"user", "remove"}, ""},
      {{"user", "remove", "ann", "bea"}, ""},
      {{"user", "passwd", "nobody"}, "pw\n"},
      {{"user", "passwd", "ann"}, ""},
      {{"user", "passwd", "ann"}, "with \"quote\"\n"},
      {{"user", "list", "--xml"}, ""},
      {{"session", "list", "ann"}, ""},
      {{"session", "end"}, ""},
      {{"session", "end", "nobody"}, ""},
      {{"session", "drop", "all"}, ""},
  };
  for (const auto& [args, input] : refused) {
    std::vector<std::string> full = {"--store", store_dir};
    full.insert(full.end(), args.begin(), args.end());
    r = run_zkqvrctl(full, {}, input);
    EXPECT_NE(r.status, 0) << args[1];
    EXPECT_TRUE(one_line(r.err)) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[1];
  }
  // The full listing shows that no refused row removed or added a user.
  EXPECT_EQ(run_zkqvrctl({"--store", store_dir, "user", "list"}).out, "5 ann\n7 bea\n");
  // Two refused rows tried to change ann's password; the one set earlier must still log in.
  EXPECT_EQ(decode_reply(serve("login ann pw new").out)->size(), 136u);
}

TEST_F(Cli, ATurnedAwayLoginSaysWhyOnStandardError) {
  {
    // Writes the attempt count straight into the store. The inner block ends the transaction and
    // closes this handle before the child process opens the same store.
    auto s = open_store(store_dir);
    transaction t(*s, txn_mode::write);
    const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    // std::time drops up to 999 ms, so the next attempt lies at least 19 s beyond the longest
    // wait. That leaves time for the child to start and still find the wait too long.
    s->set_login_attempts("ann", "198.51.100.7", {12, now_ms + max_wait_ms + 20'000});
    t.commit();
  }
  auto r = serve("login ann pw 1");
  // The password is right, but the login is turned away unchecked. To the client this looks like a
  // failed login, status 0 and an empty payload; only standard error gives the reason.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "response from zkqvrctl(0)\n\n.\n");
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_TRUE(r.err.starts_with("zkqvrctl: too many failed logins; try again in ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" s\n")) << r.err;
}

TEST_F(Cli, InitAndSeedRefusals) {
  auto r = run_zkqvrctl({"--store", store_dir, "init"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;

  // The first device is valid and the second is not. The seed must be taken whole or not at all,
  // so d9 may not appear in the device list below.
  write_file(dir_.file("bad.json"), R"({"devices": [{"devname": "d9"}, {"devname": 5}]})");
  r = run_zkqvrctl({"--store", store_dir, "seed", dir_.file("bad.json")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  // The message names the faulty item by its path in the JSON, counting from 0.
  EXPECT_NE(r.err.find("devices[1].devname"), std::string::npos) << r.err;
  auto devs = decode_reply(serve(login() + "query localdev").out);
  EXPECT_EQ(devs->size(), 84u);

  r = run_zkqvrctl({"--store", store_dir, "seed", dir_.file("missing.json")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  r = run_zkqvrctl({"--store", store_dir});
  // Status 2 marks a malformed command line, here one without a verb. Refusals of well-formed
  // commands are only required to be nonzero.
  EXPECT_EQ(r.status, 2);
  r = run_zkqvrctl({"--store", store_dir, "frobnicate"});
  EXPECT_EQ(r.status, 2);
}

TEST_F(Cli, HelpAndVersionOnStandardOutput) {
  auto help = run_zkqvrctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("zkqvrctl --store DIR serve"), std::string::npos) << help.out;
  auto version = run_zkqvrctl({"--version"});
  EXPECT_EQ(version.status, 0);
  const std::string v = std::to_string(VIZEDURURID_VERSION_MAJOR) + "." +
                        std::to_string(VIZEDURURID_VERSION_MINOR) + "." +
                        std::to_string(VIZEDURURID_VERSION_PATCH);
  EXPECT_EQ(version.out, "zkqvrctl " + v + " (vizedururid " + v + ")\n");
  // Usage errors stay on standard error, with status 2.
  auto bad = run_zkqvrctl({"--helpme"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("usage: zkqvrctl"), std::string::npos);
}

TEST_F(Cli, JournalPrintsJsonLines) {
  std::string tokens = login();
  // The tabs and spacing are part of the accepted statement and must not be tidied. The doubled
  // backslash is a C++ escape, so the file code sent is FC, one backslash and 1.
  const std::string insert =
      "cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
      "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('5',current,"
      "'198.51.100.7','FC\\1','3','F0ab',12,'0123456789abcdef0123456789abcdef01234567')\"";
  ASSERT_EQ(serve(tokens + insert).status, 0);
  // Sending the identical statement again adds a second row with its own id; duplicates are not
  // merged.
  ASSERT_EQ(serve(tokens + insert).status, 0);
  auto r = run_zkqvrctl({"--store", store_dir, "journal"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> rows;
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t lf = r.out.find('\n', at);
    // Stricter than json_lines(): a last line without its newline fails the test here instead of
    // being dropped.
    ASSERT_NE(lf, std::string::npos);
    rows.push_back(nlohmann::json::parse(r.out.substr(at, lf - at)));
    at = lf + 1;
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["id"], 2);
  EXPECT_EQ(rows[0]["userid"], 5);
  EXPECT_EQ(rows[0]["clientip"], "198.51.100.7");
  // The backslash has to be escaped in the JSON output; parsing the line brings back the single
  // one that was sent.
  EXPECT_EQ(rows[0]["filecode"], "FC\\1");
  EXPECT_EQ(rows[0]["copyno"], 3);
  EXPECT_EQ(rows[0]["ident"], "F0ab");
  EXPECT_EQ(rows[0]["operation"], 12);
  EXPECT_EQ(rows[0]["thumbprint"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(rows[0]["timestamp"].is_number_integer());
}

TEST_F(Cli, ReportPruneRemovesExpiredReports) {
  const std::string tokens = login();
  // The payload is the report's path relative to the store folder, so joining it to store_dir
  // gives the real file.
  auto p = decode_reply(serve(tokens + "query report devices").out);
  ASSERT_TRUE(p && !p->empty());
  const std::string report = store_dir + "/" + std::string(p->begin(), p->end());
  const std::string partial = store_dir + "/reports/.journal-5-aaaaaaaaaaaaaaaaaaaa.csv.part";
  // A hidden name ending in .part stands for a report whose writing never finished; prune removes
  // it although it was created only a moment ago.
  write_file(partial, "half");

  auto r = run_zkqvrctl({"--store", store_dir, "report", "prune"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed 1 reports\n");  // the dead run's partial; the report is new
  struct stat st {};
  EXPECT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_NE(::stat(partial.c_str(), &st), 0);

  // utimes takes the access time and then the modification time. Two hours is past the default
  // lifetime of a report, so the next prune must remove this one.
  const timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(report.c_str(), two_hours_ago), 0);
  r = run_zkqvrctl({"--store", store_dir, "report", "prune"});
  EXPECT_EQ(r.out, "removed 1 reports\n");
  EXPECT_NE(::stat(report.c_str(), &st), 0);

  // An extra argument and a missing verb are both usage errors, hence status 2.
  EXPECT_EQ(run_zkqvrctl({"--store", store_dir, "report", "prune", "now"}).status, 2);
  EXPECT_EQ(run_zkqvrctl({"--store", store_dir, "report"}).status, 2);
  r = run_zkqvrctl({"--store", dir_.file("none"), "report", "prune"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;
}

// A value meant for libpq is never a folder, even where libpq cannot parse
// it, and its refusal never repeats it (it may hold a password).
TEST_F(Cli, ConnectionStringsThatDoNotParseAreRefusedUnquoted) {
  const std::string values[] = {
      "bogus=1",
      "passwd=hunter2 host=db",
      "host=db dbname=zkq pass word=hunter2",
      "host='db password=hunter2",
      "postgresql://zkq:hunter2@[db/zkq",
      "postgresql://zkq:hunter2@db/zkq?sslmode=%zz",
      "mysql://zkq:hunter2@db/zkq",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // init would create a store and journal would open one, so both ways of reading the --store
    // value are covered.
    for (const char* verb : {"init", "journal"}) {
      auto r = run_zkqvrctl({"--store", v, verb});
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
      // Looks for the whole value as well, which also covers the row that contains no password.
      EXPECT_EQ(r.err.find(v), std::string::npos) << r.err;
    }
    auto r = run_zkqvrctl({"--store", v, "serve"},
                          {"SSH_ORIGINAL_COMMAND=login ann pw 1", "SSH_CLIENT=1.2.3.4 5 22"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    struct stat st {};
    // Taken as a path, the value would be relative to the working directory; nothing may exist
    // there under that name.
    EXPECT_NE(::stat(v.c_str(), &st), 0) << "made a folder of it";
  }
}

}  // namespace
}  // namespace zkq::test
