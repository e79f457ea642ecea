// The throwaway server itself: it answers, survives a restart with its data,
// and is gone with its folder when its owner ends, even by a kill.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "postgres/pg_server.hpp"
#include "store/postgres/pq.hpp"
#include "support/child.hpp"

namespace {

using vz::test::pg_server;
using vz::test::pg_unavailable;
using zkq::pq::clock;
using zkq::pq::connection;
using zkq::pq::error;

bool dir_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Computed at each call, so every connection made with it gets its own 20 seconds, however long
// the steps before it took.
auto soon() { return clock::now() + std::chrono::seconds(20); }

class PgHarness : public vz::test::pg_suite {};

TEST_F(PgHarness, RestartKeepsCommittedDataAndRefusesMeanwhile) {
  {
    // The scope ends this connection before stop(), so the restart meets no open session of the
    // test's own.
    connection c(pg().conninfo(), soon());
    c.exec("CREATE TABLE kept (v text)");
    c.exec("INSERT INTO kept VALUES ('before')");
  }
  pg().stop();
  try {
    connection c(pg().conninfo(), soon());
    // Non-fatal, so that start() below still runs: the suite's other tests share this server and
    // would find it stopped.
    ADD_FAILURE() << "connected to a stopped server";
  } catch (const error& e) {
    EXPECT_EQ(e.what_kind(), error::kind::connect);
  }
  pg().start();
  connection c(pg().conninfo(), soon());
  auto r = c.exec("SELECT v FROM kept");
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.text(0, 0), "before");
}

TEST_F(PgHarness, FreshDatabasesAreSeparate) {
  auto a = fresh_database();
  auto b = fresh_database();
  connection(a, soon()).exec("CREATE TABLE only_in_a (v int)");
  connection cb(b, soon());
  // pg_tables lists only the tables of the connected database, so a count of 0 shows that the two
  // databases are apart.
  auto r = cb.exec("SELECT count(*) FROM pg_tables WHERE tablename = 'only_in_a'");
  EXPECT_EQ(r.integer(0, 0), 0);
  EXPECT_EQ(cb.exec("SELECT current_user").text(0, 0), "vz");
}

// Outside the shared suite: these own the server's whole life.
bool start_or_skip(std::unique_ptr<pg_server>& out, std::string& why) {
  try {
    out = std::make_unique<pg_server>();
    return true;
  } catch (const pg_unavailable& e) {
    why = e.what();
    return false;
  }
}

TEST(PgHarnessLife, DestructionStopsTheServerAndRemovesItsFolder) {
  std::unique_ptr<pg_server> pg;
  std::string why;
  if (!start_or_skip(pg, why)) {
    if (vz::test::pg_required()) FAIL() << "PostgreSQL is required here but: " << why;
    GTEST_SKIP() << "no PostgreSQL server: " << why;
  }
  // Copied out now, because both are needed after reset() has destroyed the object.
  std::string dir = pg->dir(), info = pg->conninfo();
  ASSERT_TRUE(dir_exists(dir + "/data"));
  connection(info, soon()).exec("SELECT 1");
  pg.reset();
  EXPECT_FALSE(dir_exists(dir));
  // The server's socket lived in the removed folder, so a connection has nothing left to reach.
  EXPECT_THROW(connection(info, soon()), error);
}

TEST(PgHarnessLife, KilledOwnerLeavesNothingBehind) {
  vz::test::child owner([] {
    std::string line;
    try {
      pg_server pg;
      line = "ready " + pg.dir() + "\n";
      if (::write(1, line.data(), line.size()) < 0) ::_exit(3);
      ::pause();  // until killed: no destructor runs
    } catch (const pg_unavailable& e) {
      line = std::string("skip ") + e.what() + "\n";
      if (::write(1, line.data(), line.size()) < 0) ::_exit(3);
    } catch (...) {
    }
    return 1;
  });
  // The result is not checked here: if the child ended without a full line, the text matches
  // neither prefix and the assertion on "ready " fails with it.
  owner.read_until("\n", std::chrono::hours(1));
  std::string text = owner.out();
  if (text.starts_with("skip ")) {
    owner.wait();
    if (vz::test::pg_required()) FAIL() << "PostgreSQL is required here but: " << text.substr(5);
    GTEST_SKIP() << "no PostgreSQL server: " << text.substr(5);
  }
  ASSERT_TRUE(text.starts_with("ready ")) << text;
  // For "ready /tmp/x\n" the newline is at 12, so 12 - 6 = 6 characters from position 6 give
  // "/tmp/x".
  std::string dir = text.substr(6, text.find('\n') - 6);
  ASSERT_TRUE(dir_exists(dir + "/data"));
  // SIGKILL cannot be caught, so ~pg_server never runs in the child. What remains is the kernel
  // closing the child's end of the holder's input, which is the holder's cue to remove the server.
  owner.kill(SIGKILL);
  owner.wait();
  // The holder is a process of its own, so the owner's end does not mean that the folder is gone
  // yet; its removal is polled for up to 30 seconds.
  auto until = clock::now() + std::chrono::seconds(30);
  while (dir_exists(dir) && clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(dir_exists(dir)) << dir << " outlived its killed owner";
}

}  // namespace
