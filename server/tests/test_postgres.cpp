// The PostgreSQL backend in the shared tables of cases: it is there unless
// no server can be started, and then that is said, not passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "postgres/pg_server.hpp"
#include "store/postgres/pq.hpp"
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
    conninfo_ = pg().conninfo(name);
  }
  run_result serve(const std::string& command) {
    return run_zkqvrctl({"--store", uri_, "serve"},
                        {"SSH_ORIGINAL_COMMAND=" + command, "SSH_CLIENT=198.51.100.7 4242 22"});
  }
  std::string uri_;
  std::string conninfo_;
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

  // report prune: a fresh report stays, one made two hours ago goes.
  ASSERT_TRUE(decode_reply(serve(tokens + "query report devices").out));
  r = run_zkqvrctl({"--store", uri_, "report", "prune"});
  EXPECT_EQ(r.out, "removed 0 reports\n") << r.err;
  {
    zkq::pq::connection c(conninfo_, zkq::pq::clock::now() + std::chrono::seconds(20));
    c.exec("UPDATE zkq_reports SET created = created - 7200");
  }
  r = run_zkqvrctl({"--store", uri_, "report", "prune"});
  EXPECT_EQ(r.out, "removed 1 reports\n") << r.err;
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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return out;
}

// The server's notices (here a session asking for DEBUG messages on every
// statement) and libpq's own warnings (a pass file others can read) never
// reach standard error; the notices go to the log the notice_log setting
// names.
TEST_F(PostgresCli, NoticesStayOffStandardError) {
  ASSERT_EQ(run_zkqvrctl({"--store", uri_, "init"}).status, 0);
  const std::string chatty = conninfo_ + " options='-c client_min_messages=debug5'";
  const std::vector<std::string> env = {"SSH_ORIGINAL_COMMAND=query device x",
                                        "SSH_CLIENT=198.51.100.7 4242 22"};
  auto r = run_zkqvrctl({"--store", chatty, "serve"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "response from zkqvrctl(0)\n\n.\n");
  EXPECT_EQ(r.err, "");

  temp_dir dir;
  const std::string log = dir.file("notices.log");
  {
    zkq::pq::connection c(conninfo_, zkq::pq::clock::now() + std::chrono::seconds(20));
    c.exec("INSERT INTO zkq_settings (name, value) VALUES ($1, $2)",
           zkq::pq::params().bytes("notice_log").bytes(log));
  }
  r = run_zkqvrctl({"--store", chatty, "serve"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A refused command: its one line and nothing else.
  r = run_zkqvrctl({"--store", chatty, "serve"},
                   {"SSH_ORIGINAL_COMMAND=no such command", "SSH_CLIENT=198.51.100.7 4242 22"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  const auto logged = lines_of(read_file(log));
  EXPECT_GT(logged.size(), 2u);
  for (const auto& line : logged) {
    EXPECT_NE(line.find(" zkqvrctl["), std::string::npos) << line;
    EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // libpq warns of a pass file others can read and ignores it; the login
  // role then has no password and the request fails, in one line.
  const std::string pass = dir.file("pgpass");
  write_file(pass, read_file(pg().pgpass_file()));
  ASSERT_EQ(::chmod(pass.c_str(), 0600), 0);
  ASSERT_EQ(run_zkqvrctl({"--store", pg().password_conninfo(), "init"},
                         {"PGPASSFILE=" + pass, "PGPASSWORD"})
                .status,
            0);
  ASSERT_EQ(::chmod(pass.c_str(), 0644), 0);
  r = run_zkqvrctl({"--store", pg().password_conninfo(), "serve"},
                   {"PGPASSFILE=" + pass, "PGPASSWORD", "SSH_ORIGINAL_COMMAND=query device x",
                    "SSH_CLIENT=198.51.100.7 4242 22"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;
}

}  // namespace
}  // namespace zkq::test
