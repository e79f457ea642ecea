// What only the SQLite store has: its files, many connections at once, and
// a damaged database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/serve.hpp"
#include "store/sqlite/sqlite.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "tests/support.hpp"

namespace zkq::test {
namespace {

std::string journal_insert(std::int32_t userid, int operation) {
  return "cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
         "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('" +
         std::to_string(userid) + "',current,'','FC','1','F0'," + std::to_string(operation) +
         ",'0123456789abcdef0123456789abcdef01234567')\"";
}

TEST(SQLiteStore, FilesArePrivateAndNotTakenOverTwice) {
  scratch_dir dir;
  const std::string at = dir.file("s");
  sqlite_store::create(at);
  struct stat st {};
  ASSERT_EQ(::stat((at + "/zkqvrctl.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((at + "/reports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THROW(sqlite_store::create(at), store_error);
  EXPECT_THROW(sqlite_store::open(dir.file("none")), store_error);
  EXPECT_NO_THROW(sqlite_store::open(at));
}

TEST(SQLiteStore, ManyWritersAtOnceAllSucceed) {
  scratch_dir dir;
  const std::string at = dir.file("s");
  {
    auto s = sqlite_store::create(at);
    transaction t(*s, txn_mode::write);
    s->add_user({1, "ann", "h"});  // a session lasts only while its user exists
    s->add_session({session_key("T", "C"), 1, "ann", "", INT64_MAX});
    t.commit();
  }
  constexpr int threads = 12, each = 40;
  std::vector<std::string> errors(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      auto s = sqlite_store::open(at);  // a connection of its own, as a process has
      for (int k = 0; k < each; ++k) {
        served r = serve(*s, system_clock(), "T C " + journal_insert(1, i * 1000 + k), "");
        if (!r.ok()) errors[i] = r.error;
        served q = serve(*s, system_clock(), "T C query localdev", "");
        if (!q.ok()) errors[i] = q.error;
      }
    });
  }
  for (auto& t : pool) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto s = sqlite_store::open(at);
  transaction t(*s, txn_mode::read);
  int rows = 0;
  s->for_each_journal([&](const journal_entry&) { ++rows; });
  t.commit();
  EXPECT_EQ(rows, threads * each);
}

TEST(SQLiteStore, ADamagedDatabaseIsAOneLineError) {
  scratch_dir dir;
  const std::string at = dir.file("s");
  sqlite_store::create(at);
  const std::string db = at + "/zkqvrctl.db";
  {
    // Everything into the database file itself, which is what gets damaged.
    sqlite::database d(db, false);
    d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string bytes = slurp(db);
  ASSERT_GT(bytes.size(), 4096u);
  struct damage {
    const char* what;
    std::string content;
  };
  const damage cases[] = {
      {"garbage", std::string(bytes.size(), 'x')},
      {"truncated", bytes.substr(0, 100)},
      {"pages overwritten", bytes.substr(0, 1024) + std::string(bytes.size() - 1024, '\xff')},
  };
  for (const auto& c : cases) {
    spit(db, c.content);
    std::string error;
    try {
      auto s = sqlite_store::open(at);
      served r = serve(*s, system_clock(), "login ann pw", "");
      error = r.error;
      EXPECT_TRUE(r.reply.empty()) << c.what;
    } catch (const store_error& e) {
      error = e.what();
    }
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
  }
  // A database of something else is not taken for a store.
  ::unlink(db.c_str());
  ::unlink((db + "-wal").c_str());
  ::unlink((db + "-shm").c_str());
  {
    sqlite::database other(db, true);
    other.exec("CREATE TABLE meta(name TEXT, value TEXT)");
  }
  EXPECT_THROW(sqlite_store::open(at), store_error);
}

// A store made by the previous version is brought up to this one when first
// opened, and keeps what it holds.
TEST(SQLiteStore, AVersionOneStoreIsUpgradedInPlace) {
  scratch_dir dir;
  const std::string at = dir.file("s");
  sqlite_store::create(at);
  {
    sqlite::database d(at + "/zkqvrctl.db", false);
    d.exec(
        "DROP TABLE retired_userids; DROP TABLE login_attempts;"
        "ALTER TABLE users ADD COLUMN failures INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE users ADD COLUMN next_try_ms INTEGER NOT NULL DEFAULT 0;"
        "INSERT INTO users(userid, name, password_hash, failures) VALUES(4, 'ann', 'h', 2);"
        "UPDATE meta SET value = '1' WHERE name = 'schema'");
  }
  auto s = sqlite_store::open(at);
  transaction t(*s, txn_mode::write);
  EXPECT_EQ(s->find_user("ann")->userid, 4);
  EXPECT_TRUE(s->remove_user("ann"));
  EXPECT_EQ(s->next_userid(), 5);
  s->set_login_attempts("ann", "a", {1, 1});
  t.commit();
  auto again = sqlite_store::open(at);  // already upgraded: opened as it is
  transaction t2(*again, txn_mode::read);
  EXPECT_EQ(again->find_login_attempts("ann", "a").failures, 1);
  t2.commit();
}

}  // namespace
}  // namespace zkq::test
