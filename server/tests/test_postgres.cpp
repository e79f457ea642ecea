// The PostgreSQL backend in the shared tables of cases: it is there unless
// no server can be started, and then that is said, not passed over.
#include <gtest/gtest.h>

#include <algorithm>

#include "postgres/pg_server.hpp"
#include "tests/support.hpp"

namespace zkq::test {
namespace {

TEST(PostgresBackend, RunsTheSharedTests) {
  const std::string why = vz::test::pg_unavailable_reason();
  if (!why.empty()) {
    if (vz::test::pg_required()) FAIL() << "PostgreSQL is required here but: " << why;
    GTEST_SKIP() << "the server tests ran on SQLite only; no PostgreSQL server: " << why;
  }
  auto rows = test_backends();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const backend& b) { return b.name == "PostgreSQL"; }));
}

}  // namespace
}  // namespace zkq::test

namespace zkq::test {
namespace {

// zkqvrctl itself with --store naming a database.
class PostgresCli : public vz::test::pg_suite {
 protected:
  void SetUp() override {
    pg_suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static int databases = 0;
    const std::string name = "cli" + std::to_string(++databases);
    pg().create_database(name);
    uri_ = pg().uri(name);
  }
  run_result serve(const std::string& command) {
    return run_zkqvrctl({"--store", uri_, "serve"},
                        {"SSH_ORIGINAL_COMMAND=" + command, "SSH_CLIENT=198.51.100.7 4242 22"});
  }
  std::string uri_;
};

bool one_line(const std::string& s) {
  return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

TEST_F(PostgresCli, InitUserAddServeAndJournalByUri) {
  auto r = run_zkqvrctl({"--store", uri_, "init"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_zkqvrctl({"--store", uri_, "init"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;

  r = run_zkqvrctl({"--store", uri_, "user", "add", "ann"}, {}, "pw 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = serve("login ann pw 1");
  auto p = decode_reply(r.out);
  ASSERT_TRUE(p && p->size() == 136) << r.out << r.err;
  const char* rec = reinterpret_cast<const char*>(p->data());
  const std::string tokens = std::string(rec + 70) + " " + std::string(rec + 94) + " ";
  r = serve(tokens + "cmd wipe file /a b");
  EXPECT_EQ(r.out, "response from zkqvrctl(1)\nMQ==\n.\n");
  r = run_zkqvrctl({"--store", uri_, "journal"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PostgresCli, AdministersUsersAndSessions) {
  ASSERT_EQ(run_zkqvrctl({"--store", uri_, "init"}).status, 0);
  ASSERT_EQ(run_zkqvrctl({"--store", uri_, "user", "add", "ann"}, {}, "pw 1\n").status, 0);
  ASSERT_EQ(run_zkqvrctl({"--store", uri_, "user", "add", "bea"}, {}, "pw 2\n").status, 0);
  auto p = decode_reply(serve("login ann pw 1").out);
  ASSERT_TRUE(p && p->size() == 136);
  const char* rec = reinterpret_cast<const char*>(p->data());
  const std::string tokens = std::string(rec + 70) + " " + std::string(rec + 94) + " ";

  auto r = run_zkqvrctl({"--store", uri_, "session", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"clientip\":\"198.51.100.7\",\"expires\":")) << r.out;
  EXPECT_TRUE(r.out.ends_with(",\"userid\":1,\"username\":\"ann\"}\n")) << r.out;

  r = run_zkqvrctl({"--store", uri_, "user", "passwd", "bea"}, {}, "pw 3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(decode_reply(serve("login bea pw 3").out)->size(), 136u);
  EXPECT_EQ(run_zkqvrctl({"--store", uri_, "session", "end", "bea"}).out, "1 sessions ended\n");

  r = run_zkqvrctl({"--store", uri_, "user", "remove", "ann"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = serve(tokens + "query localdev");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zkqvrctl: the session has ended; log in again\n");
  r = run_zkqvrctl({"--store", uri_, "user", "remove", "ann"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_EQ(run_zkqvrctl({"--store", uri_, "user", "add", "ann"}, {}, "pw 1\n").out,
            "user ann added with number 3\n");
  EXPECT_EQ(run_zkqvrctl({"--store", uri_, "user", "list"}).out, "3 ann\n2 bea\n");
  EXPECT_EQ(serve(tokens + "query localdev").err,
            "zkqvrctl: the session has ended; log in again\n");
}

TEST_F(PostgresCli, RefusalsAreOneLineWithoutAReply) {
  ASSERT_EQ(run_zkqvrctl({"--store", uri_, "init"}).status, 0);
  // A password on the command line is refused before anything connects,
  // and not repeated.
  std::string with_password = uri_;
  with_password.replace(with_password.find("://vz@"), 6, "://vz:hunter2@");
  auto r = run_zkqvrctl({"--store", with_password, "serve"},
                        {"SSH_ORIGINAL_COMMAND=query device x", "SSH_CLIENT=1.2.3.4 5 22"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;

  // A database that is down: one line on standard error, no reply header.
  pg().stop();
  r = serve("query device x");
  pg().start();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("cannot connect to the database"), std::string::npos) << r.err;
  // and once it is back, the same request is answered
  r = serve("query device x");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "response from zkqvrctl(0)\n\n.\n");
}

}  // namespace
}  // namespace zkq::test
