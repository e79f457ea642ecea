// What only the SQLite store has: its files, many connections at once, and
// a damaged database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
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
  temp_dir dir;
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
  temp_dir dir;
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
  temp_dir dir;
  const std::string at = dir.file("s");
  sqlite_store::create(at);
  const std::string db = at + "/zkqvrctl.db";
  {
    // Everything into the database file itself, which is what gets damaged.
    sqlite::database d(db, false);
    d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string bytes = read_file(db);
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
    write_file(db, c.content);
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
  temp_dir dir;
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

// What else may sit in the reports folder (an administrator's notes, a
// link, a FIFO, a folder, the partial file of a run that died) is never
// served or removed as a report, and only the dead run's partial is pruned.
TEST(SQLiteStore, TheReportsFolderServesOnlyTheServersRegularFiles) {
  temp_dir dir;
  const std::string at = dir.file("s");
  auto s = sqlite_store::create(at);
  const std::string reports = at + "/reports/";
  const std::string unique = "-7-aaaaaaaaaaaaaaaaaaaa.csv";
  write_file(reports + "README", "the administrator's");
  write_file(dir.file("outside"), "secret");
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), (reports + "journal" + unique).c_str()), 0);
  ASSERT_EQ(::mkfifo((reports + "devices" + unique).c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((reports + "documents" + unique).c_str(), 0700), 0);
  const std::string partial = ".journal-7-bbbbbbbbbbbbbbbbbbbb.csv.part";
  write_file(reports + partial, "half a rep");
  // Old enough to be pruned if it were taken for a report.
  const timeval long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((reports + "README").c_str(), long_ago), 0);

  report_store& r = s->reports();
  const std::string planted[] = {"README", "journal" + unique, "devices" + unique,
                                 "documents" + unique};
  for (const std::string& name : planted) {
    SCOPED_TRACE(name);
    // Before, a FIFO held the read in open() until a writer came: this one
    // is let go after a while and counted as a failure.
    auto got = std::async(std::launch::async, [&] { return r.read(name, 0, 100); });
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "read blocked";
      int fd = ::open((reports + name).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(got.get());
    EXPECT_FALSE(r.remove(name));
  }
  struct stat st {};
  for (const std::string& name : planted) {
    EXPECT_EQ(::lstat((reports + name).c_str(), &st), 0) << name << " was removed";
  }
  EXPECT_EQ(read_file(dir.file("outside")), "secret");

  // The lock of the folder is free, so no run is writing that partial.
  EXPECT_EQ(r.prune(2000), 1u);
  EXPECT_NE(::lstat((reports + partial).c_str(), &st), 0);
  EXPECT_EQ(::lstat((reports + "README").c_str(), &st), 0);
  // A report's time of making is its file's modification time.
  auto made = r.create("journal", 7, 1500, 20, "x");
  ASSERT_TRUE(made);
  ASSERT_EQ(::stat((reports + *made).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A writer holds the folder's lock for the life of its partial file, so a
// pruner waits for it instead of taking the partial for a dead run's. The
// test is that writer: it holds the lock, sees the pruner queued on it in
// /proc/locks, then finishes its report.
TEST(SQLiteStore, APruneWaitsForTheWriterOfAPartialFile) {
  temp_dir dir;
  const std::string at = dir.file("s");
  auto s = sqlite_store::create(at);
  const std::string reports = at + "/reports";
  const std::string name = "journal-7-cccccccccccccccccccc.csv";
  const int folder = ::open(reports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  write_file(reports + "/." + name + ".part", "being written");
  struct stat st {};
  ASSERT_EQ(::fstat(folder, &st), 0);
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";

  auto pruned = std::async(std::launch::async, [&] { return s->reports().prune(0); });
  auto queued = [&] {
    std::string locks = read_file("/proc/locks");
    for (std::size_t at = 0; (at = locks.find(inode, at)) != std::string::npos; ++at) {
      std::size_t line = locks.rfind('\n', at);
      if (locks.substr(line == std::string::npos ? 0 : line, at - line).find("->") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!queued() && pruned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
  }
  EXPECT_TRUE(queued()) << "the pruner did not wait for the folder's lock";
  // The writer finishes: its report takes its name, the partial goes.
  EXPECT_EQ(::link((reports + "/." + name + ".part").c_str(), (reports + "/" + name).c_str()), 0);
  ::unlink((reports + "/." + name + ".part").c_str());
  ::close(folder);
  EXPECT_EQ(pruned.get(), 0u);
  EXPECT_EQ(read_file(reports + "/" + name), "being written");
}

}  // namespace
}  // namespace zkq::test
