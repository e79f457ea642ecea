// The PostgreSQL store against a real server, through the store interface:
// what it keeps, what it refuses, and what two hosts (two store objects, two
// connections) see of each other's work, also while the database restarts.
#include "store/postgres/pg_store.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "postgres/pg_server.hpp"
#include "store/postgres/pq.hpp"
#include "support/fake_vsh.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zkq;

// Gives each test a newly created store in a database of its own, on the server the suite shares.
class PgStore : public vz::test::pg_suite {
 protected:
  void SetUp() override {
    pg_suite::SetUp();
    // A skip or failure in the base SetUp does not end this one; going on would have
    // fresh_database() use a server that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    info_ = fresh_database();
    pg_store::create(info_);
  }
  // Each call opens another store object on the same database, which is how the tests play several
  // hosts.
  std::unique_ptr<store> host() { return pg_store::open(info_); }
  std::string info_;
};

// Bytes a text column could not keep: NUL, bytes that are not UTF-8, quotes.
const std::string odd = std::string("a\0b", 3) + "\xff\xfe'\";--\\x00 $1";

// Turns the outcome into text that can be compared, also across threads. Only store_error is
// caught; the bracketed marker stands for a run that threw none.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const store_error& e) {
    return e.what();
  }
  return "(no store_error)";
}

TEST_F(PgStore, KeepsEveryByteOfEveryRecord) {
  auto s = host();
  transaction t(*s, txn_mode::write);
  s->set_setting(odd, odd + "v");
  s->add_user({7, odd, odd + "hash"});
  // The time is well above 2^32, so a 32-bit column could not keep it.
  s->set_login_attempts(odd, odd + "ip", {2, 1234567890123});
  s->add_session({odd + "key", 7, odd, odd + "ip", 4102444800});
  // The size 4000000000 is above 2147483647, the largest signed 32-bit value, and the other
  // numbers are negative, so a column of the wrong width or sign would show. The two byte vectors
  // hold 0, 255 and 0x80, which text handling would spoil.
  document d{
      odd + "/p",  odd,        odd + "dev", odd + "fc",  -3,
      4000000000u, odd + "id", -5,          {0, 255, 1}, std::vector<std::uint8_t>(616, 0x80)};
  s->add_document(d);
  s->add_device({odd, -1, wipe_requested, -2});
  // The record goes in with id 0 and the store returns the number it gave; the reads below compare
  // against that number.
  auto w = s->add_file_wipe({0, odd, 7, odd + "w", 99});
  EXPECT_GE(w, 1);
  auto j = s->add_journal({0, 7, 1700000000, odd, odd + "f", 3, odd + "i", -9, odd + "t"});
  EXPECT_GE(j, 1);
  s->put_config(odd, odd + "=");
  t.commit();

  auto r = host();  // another connection, as another host would read it
  transaction rt(*r, txn_mode::read);
  EXPECT_EQ(r->setting(odd), odd + "v");
  auto u = r->find_user(odd);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userid, 7);
  EXPECT_EQ(u->password_hash, odd + "hash");
  auto a = r->find_login_attempts(odd, odd + "ip");
  EXPECT_EQ(a.failures, 2);
  EXPECT_EQ(a.next_try_ms, 1234567890123);
  auto se = r->find_session(odd + "key");
  ASSERT_TRUE(se);
  EXPECT_EQ(se->username, odd);
  EXPECT_EQ(se->clientip, odd + "ip");
  EXPECT_EQ(se->expires, 4102444800);
  auto got = r->document_with_ident(odd + "id");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, d.path);
  EXPECT_EQ(got->directory, d.directory);
  EXPECT_EQ(got->device, d.device);
  EXPECT_EQ(got->filecode, d.filecode);
  EXPECT_EQ(got->copyno, -3);
  EXPECT_EQ(got->filesize, 4000000000u);
  EXPECT_EQ(got->aux_value, -5);
  EXPECT_EQ(got->data1, d.data1);
  EXPECT_EQ(got->data2, d.data2);
  auto dev = r->find_device(odd);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->dev_value, -1);
  EXPECT_EQ(dev->wipe_state, wipe_requested);
  EXPECT_EQ(dev->wipe_arg, -2);
  std::vector<journal_entry> rows;
  r->for_each_journal([&](const journal_entry& e) { rows.push_back(e); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, j);
  EXPECT_EQ(rows[0].clientip, odd);
  EXPECT_EQ(rows[0].ident, odd + "i");
  EXPECT_EQ(rows[0].operation, -9);
  EXPECT_EQ(rows[0].thumbprint, odd + "t");
  auto wipes = r->file_wipes();
  ASSERT_EQ(wipes.size(), 1u);
  EXPECT_EQ(wipes[0].id, w);
  EXPECT_EQ(wipes[0].path, odd);
  EXPECT_EQ(wipes[0].userid, 7);
  EXPECT_EQ(wipes[0].clientip, odd + "w");
  EXPECT_EQ(wipes[0].requested, 99);
  auto cfg = r->config();
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].name, odd);
  EXPECT_EQ(cfg[0].value, odd + "=");
  // What is not there comes back as an empty optional, not as an exception.
  EXPECT_FALSE(r->find_user("nobody"));
  EXPECT_FALSE(r->document_with_ident("nothing"));
  EXPECT_FALSE(r->find_session("nokey"));
}

TEST_F(PgStore, ListsComeInByteOrderAndSelectTheirKey) {
  auto s = host();
  transaction t(*s, txn_mode::write);
  // Byte order, as SQLite compares: "B" < "a" < "\xc3..." whatever the locale.
  for (std::string p : {"a", "\xc3\xa9", "B", "a b", "A"}) {
    s->add_document({"C:\\d\\" + p, "C:\\d", "usb1", "fc", 1, 1, "id-" + p, 0, {}, {}});
  }
  s->add_document({"C:\\other\\x", "C:\\other", "usb2", "fc", 1, 1, "id-x", 0, {}, {}});
  for (std::string n : {"zeta", "Alpha", "beta"}) s->add_device({n, 0, wipe_none, 0});
  s->put_config("b", "2");
  s->put_config("a", "1");
  s->put_config("b", "3");  // replaces
  t.commit();

  transaction rt(*s, txn_mode::read);
  std::vector<std::string> paths;
  for (const auto& d : s->documents_in("C:\\d")) paths.push_back(d.path);
  // By first differing byte: A is 0x41, B is 0x42, a is 0x61 and the accented letter starts with
  // 0xc3. "a" comes before "a b" because it is a prefix of it. A language's own collation could
  // put "a" before "B".
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\d\\A", "C:\\d\\B", "C:\\d\\a", "C:\\d\\a b",
                                             "C:\\d\\\xc3\xa9"}));
  EXPECT_EQ(s->documents_on("usb2").size(), 1u);
  EXPECT_TRUE(s->documents_on("usb3").empty());
  std::vector<std::string> names;
  for (const auto& d : s->devices()) names.push_back(d.devname);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  int n = 0;
  s->for_each_document([&](const document&) { ++n; });
  // Five documents in C:\d and one in C:\other.
  EXPECT_EQ(n, 6);
  auto cfg = s->config();
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg[0].name + cfg[0].value + cfg[1].name + cfg[1].value, "a1b3");
}

TEST_F(PgStore, ConflictsAreReportedAndTheTransactionGoesOn) {
  auto s = host();
  transaction t(*s, txn_mode::write);
  s->add_user({1, "ann", "h"});
  // PostgreSQL refuses further statements in a transaction once one has failed, until a rollback.
  // The store therefore has to confine the conflict to the one statement, and the calls after each
  // refusal check that it does.
  EXPECT_THROW(s->add_user({1, "bob", "h"}), conflict_error);  // number taken
  EXPECT_THROW(s->add_user({2, "ann", "h"}), conflict_error);  // name taken
  s->add_device({"usb", 0, wipe_none, 0});
  EXPECT_THROW(s->add_device({"usb", 1, wipe_none, 0}), conflict_error);
  // The refused user 2 left nothing behind, so after user 1 the next number is still 2.
  EXPECT_EQ(s->next_userid(), 2);
  s->add_user({2, "bob", "h"});
  t.commit();
  transaction rt(*s, txn_mode::read);
  EXPECT_TRUE(s->find_user("bob"));
  // Still the 0 of the first add: the refused one, which carried 1, did not overwrite it.
  EXPECT_EQ(s->find_device("usb")->dev_value, 0);
  EXPECT_EQ(s->next_userid(), 3);
}

TEST_F(PgStore, UncommittedWorkAndExpiredSessionsAreGone) {
  auto s = host();
  {
    // Leaving the scope destroys the transaction without a commit, which is what undoes the three
    // records.
    transaction t(*s, txn_mode::write);
    s->add_journal({0, 1, 1, "ip", "f", 1, "i", 1, "t"});
    s->add_session({"old", 1, "ann", "ip", 100});
    s->add_session({"new", 1, "ann", "ip", 200});
    // no commit: rolled back
  }
  {
    transaction t(*s, txn_mode::read);
    int rows = 0;
    s->for_each_journal([&](const journal_entry&) { ++rows; });
    EXPECT_EQ(rows, 0);
    EXPECT_FALSE(s->find_session("old"));
  }
  {
    transaction t(*s, txn_mode::write);
    s->add_session({"old", 1, "ann", "ip", 100});
    s->add_session({"new", 1, "ann", "ip", 200});
    // The bound is inclusive: a session that expires at 100 is purged at 100, while the one at 200
    // stays.
    s->purge_sessions(100);
    t.commit();
  }
  transaction t(*s, txn_mode::read);
  EXPECT_FALSE(s->find_session("old"));
  EXPECT_TRUE(s->find_session("new"));
  // A read transaction cannot write.
  EXPECT_THROW(s->put_config("x", "y"), store_error);
}

TEST_F(PgStore, ReportsAreSharedByAllHosts) {
  auto a = host(), b = host();
  std::string content;
  // Just over 200000 bytes, so reading in pieces of 65536 takes at least four reads: three full
  // ones cover only 196608. The NUL and 0xff appended below check that the content is kept as
  // bytes.
  for (int i = 0; content.size() < 200000; ++i) content += "row," + std::to_string(i * 7919) + "\n";
  content += std::string("\0\xff", 2);
  std::string name = a->reports().create("journal", 7, 1000, 20, content).value();
  EXPECT_TRUE(name.starts_with("journal-7-") && name.ends_with(".csv")) << name;
  // The arguments are the same as before, so the name must get its difference from something other
  // than them.
  EXPECT_NE(a->reports().create("journal", 7, 1000, 20, content), name);  // never reused

  std::string got;
  for (std::uint64_t off = 0;; off += 65536) {
    auto piece = b->reports().read(name, off, 65536);
    ASSERT_TRUE(piece);
    // An empty piece marks the end of the report; a report that does not exist gives no value at
    // all, which the assertion above would catch.
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), 65536u);
    got.append(piece->begin(), piece->end());
  }
  EXPECT_EQ(got, content);
  // An offset of 2^40 also checks that offsets are not cut to 32 bits: a cut one would become 0
  // and return the first piece.
  EXPECT_TRUE(b->reports().read(name, 1ull << 40, 65536)->empty());  // past the end
  EXPECT_FALSE(b->reports().read("journal-none.csv", 0, 65536));
  EXPECT_FALSE(b->reports().read("../" + name, 0, 65536));

  // Removed through the other host, after which the one that created it can neither read it nor
  // remove it again.
  EXPECT_TRUE(b->reports().remove(name));
  EXPECT_FALSE(a->reports().read(name, 0, 65536));
  EXPECT_FALSE(a->reports().remove(name));
  EXPECT_THROW(a->reports().create("../x", 7, 1000, 20, "y"), store_error);
}

// Rows put into the table by hand (an administrator's, another program's)
// are no reports of the server's: not served, not removed.
TEST_F(PgStore, OnlyReportNamesOfTheServersFormAreServed) {
  // A plain connection, outside the store, plays the other program. Each insert commits by itself,
  // so the store opened below sees all three rows.
  zkq::pq::connection c(info_, zkq::pq::clock::now() + 20s);
  for (const char* name : {"README", "journal-none.csv", "journal-7-short.csv"}) {
    c.exec("INSERT INTO zkq_reports (name, content, created) VALUES ($1, 'x', 0)",
           zkq::pq::params().bytes(name));
  }
  auto s = host();
  for (const char* name : {"README", "journal-none.csv", "journal-7-short.csv"}) {
    EXPECT_FALSE(s->reports().read(name, 0, 100)) << name;
    EXPECT_FALSE(s->reports().remove(name)) << name;
  }
  // Counted in the table itself: the store reporting false would not prove that the rows were left
  // alone.
  EXPECT_EQ(c.exec("SELECT count(*) FROM zkq_reports").integer(0, 0), 3);
}

// Two batches naming the same items in opposite orders, each transaction
// held open at a known point: the second waits for the first (it is seen
// waiting on a lock before the first goes on), and neither is chosen as a
// deadlock victim. Without the table lock, b holds row B and waits for row
// A while a goes for row B: "deadlock detected".
TEST_F(PgStore, ConfigurationBatchesInOppositeOrdersDoNotDeadlock) {
  auto a = host(), b = host();
  {
    transaction t(*a, txn_mode::write);
    a->put_config("A", "0");
    a->put_config("B", "0");
    t.commit();
  }
  // A third connection, because those of a and b are both inside transactions while this one looks
  // on.
  zkq::pq::connection watch(info_, zkq::pq::clock::now() + 60s);
  // Counts the sessions of this test's database that wait for a lock. The filter on the database
  // keeps sessions elsewhere on the shared server out of the count.
  auto waiting = [&] {
    return watch
        .exec(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
            " AND wait_event_type = 'Lock'")
        .integer(0, 0);
  };
  std::string a_result, b_result;
  {
    transaction ta(*a, txn_mode::write);
    // Done before the thread starts, so a surely holds its locks first and b is the one that has
    // to wait.
    a->put_config("A", "a");
    std::thread tb([&] {
      // An exception that left the thread's function would end the program, so a store_error is
      // brought back as text and checked after the join.
      b_result = message_of([&] {
        // This tb is the transaction and hides the thread of the same name.
        transaction tb(*b, txn_mode::write);
        b->put_config("B", "b");
        b->put_config("A", "b");
        b->put_config("B", "b2");  // a name given twice: the last wins
        tb.commit();
      });
    });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // The time limit keeps a b that never waits from hanging the test; the expectation after the
    // loop then fails instead.
    while (waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);  // polling for a state, not timing a race
    }
    // Not an ASSERT: returning here would destroy a thread that was not joined, which terminates
    // the program.
    EXPECT_EQ(waiting(), 1) << "b never waited for a";
    a_result = message_of([&] {
      a->put_config("B", "a");
      // Has to come before the join, since b goes on only when this commit releases the locks.
      ta.commit();
    });
    tb.join();
  }
  EXPECT_EQ(a_result, "(no store_error)");
  EXPECT_EQ(b_result, "(no store_error)");
  transaction t(*a, txn_mode::read);
  auto cfg = a->config();
  ASSERT_EQ(cfg.size(), 2u);
  // Both of b's values stand, with b2 from its second write of B; an "a" left in either would mean
  // that the batches had mixed.
  EXPECT_EQ(cfg[0].name + "=" + cfg[0].value + " " + cfg[1].name + "=" + cfg[1].value,
            "A=b B=b2");  // b ran after a
}

TEST_F(PgStore, InitAndOpenRefuseWhatIsNoStoreOfTheirs) {
  const std::string empty = fresh_database();
  struct {
    const char* name;
    std::function<void()> run;
    const char* says;
  } cases[] = {
      {"init twice", [&] { pg_store::create(info_); }, "already exists"},
      {"open an empty database", [&] { pg_store::open(empty); }, "no store"},
      {"password in the URI",
       [&] { pg_store::open("postgresql://vz:secret@" + pg().dir() + "/vz"); }, "PGPASSFILE"},
      {"password keyword", [&] { pg_store::open(info_ + " password=secret"); }, "PGPASSFILE"},
      {"no such database", [&] { pg_store::open(pg().conninfo("absent")); }, "cannot connect"},
  };
  // Besides its expected words, each message must be a single line and must not repeat the
  // password given in two of the cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string m = message_of(c.run);
    EXPECT_NE(m.find(c.says), std::string::npos) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  }
  {
    zkq::pq::connection c(info_, zkq::pq::clock::now() + 20s);
    // A version this code does not know: opening must refuse and name it, not work on the tables
    // as they are.
    c.exec("UPDATE zkq_schema_version SET version = 99");
  }
  std::string m = message_of([&] { pg_store::open(info_); });
  EXPECT_NE(m.find("schema version 99"), std::string::npos) << m;
}

// A store made by the previous version is brought up to this one when first
// opened, and keeps what it holds.
TEST_F(PgStore, AVersionOneStoreIsUpgradedInPlace) {
  {
    zkq::pq::connection c(info_, zkq::pq::clock::now() + 20s);
    // Takes the new store back to the version 1 layout by hand: the login failures return to the
    // users table, the two tables version 1 lacks are dropped, and one user is put in to be
    // carried over.
    for (const char* sql : {
             "DROP TABLE zkq_retired_userids",
             "DROP TABLE zkq_login_attempts",
             "ALTER TABLE zkq_users ADD COLUMN failures integer NOT NULL DEFAULT 0",
             "ALTER TABLE zkq_users ADD COLUMN next_try_ms bigint NOT NULL DEFAULT 0",
             "INSERT INTO zkq_users (userid, name, password_hash, failures)"
             " VALUES (4, 'ann', 'h', 2)",
             "UPDATE zkq_schema_version SET version = 1",
         }) {
      c.exec(sql);
    }
  }
  auto s = host();
  transaction t(*s, txn_mode::write);
  EXPECT_EQ(s->find_user("ann")->userid, 4);
  EXPECT_TRUE(s->remove_user("ann"));
  // The only user, number 4, was just removed, yet the next number is 5: a removed user's number
  // is remembered and not given out again. Counting from the remaining users alone would start
  // over.
  EXPECT_EQ(s->next_userid(), 5);
  // Needs the login attempts table that was dropped above, so it works only if the upgrade made it
  // again.
  s->set_login_attempts("ann", "a", {1, 1});
  t.commit();
  auto again = host();  // already upgraded: opened as it is
  transaction t2(*again, txn_mode::read);
  EXPECT_EQ(again->find_login_attempts("ann", "a").failures, 1);
  t2.commit();
}

TEST_F(PgStore, TwoInitsAtOnceMakeOneStore) {
  const std::string db = fresh_database();
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      try {
        pg_store::create(db);
        // Reached only when create() returned without throwing, so it counts the threads that
        // really made the store.
        ++made;
      } catch (const store_error& e) {
        // Only this refusal is counted. A thread that failed with another store_error adds to
        // neither number, and the expected total of 1 + 3 = 4 is then missed.
        if (std::string_view(e.what()).find("already exists") != std::string_view::npos) ++refused;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_NO_THROW(pg_store::open(db));
}

TEST_F(PgStore, PasswordFromThePassFileOpensTheStore) {
  // Both last as long as the test's scope. PGPASSWORD is unset because libpq prefers it to the
  // pass file, and a value from the surroundings would leave the file untested.
  vz::test::scoped_env file("PGPASSFILE", pg().pgpass_file().c_str());
  vz::test::scoped_env pw("PGPASSWORD", nullptr);
  // This database belongs to the server, not to the test, so no other test of the suite can create
  // its store there too.
  pg_store::create(pg().password_conninfo());
  auto s = pg_store::open(pg().password_conninfo());
  transaction t(*s, txn_mode::read);
  EXPECT_TRUE(s->devices().empty());
}

// Read, change, write from many hosts at once: with the locks every change
// is counted; without them concurrent transactions would overwrite each
// other's.
TEST_F(PgStore, ConcurrentHostsLoseNoUpdate) {
  {
    auto s = host();
    transaction t(*s, txn_mode::write);
    s->add_device({"usb-a", 0, wipe_none, 0});
    s->add_device({"usb-b", 0, wipe_none, 0});
    s->add_user({1, "ann", "h"});
    t.commit();
  }
  constexpr int hosts = 8, rounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int h = 0; h < hosts; ++h) {
    // h is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, h] {
      try {
        auto s = host();
        for (int i = 0; i < rounds; ++i) {
          transaction t(*s, txn_mode::write);
          // Half the hosts name the devices in the other order: no deadlock.
          const char* first = h % 2 ? "usb-a" : "usb-b";
          const char* second = h % 2 ? "usb-b" : "usb-a";
          for (const char* name : {first, second}) {
            // The read is inside the write transaction on purpose: the new values depend on it, so
            // no other host may change the row between here and the commit.
            auto d = s->find_device(name);
            // wipe_arg counts the updates, and its old value picks the state: from 0 it goes to 1
            // with wipe_cancelled, from 1 to 2 with wipe_requested.
            s->set_wipe(name, d->wipe_arg % 2 ? wipe_requested : wipe_cancelled, d->wipe_arg + 1);
          }
          auto a = s->find_login_attempts("ann", "192.0.2.1");
          s->set_login_attempts("ann", "192.0.2.1", {a.failures + 1, 0});
          t.commit();
        }
        // New users numbered by concurrent hosts never collide.
        transaction t(*s, txn_mode::write);
        // Taking the number and adding the user share one transaction, so another host cannot be
        // given the same number in between.
        std::int32_t id = s->next_userid();
        s->add_user({id, "user" + std::to_string(h), "h"});
        t.commit();
      } catch (const std::exception& e) {
        // Caught here because an exception leaving a thread's function would terminate the whole
        // test program.
        ADD_FAILURE() << "host " << h << ": " << e.what();
        ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  auto s = host();
  transaction t(*s, txn_mode::read);
  for (const char* name : {"usb-a", "usb-b"}) {
    auto d = s->find_device(name);
    EXPECT_EQ(d->wipe_arg, hosts * rounds) << name;
    // 8 hosts times 15 rounds make 120 updates. The last one found 119, which is odd, so it left
    // wipe_requested.
    EXPECT_EQ(d->wipe_state, (hosts * rounds - 1) % 2 ? wipe_requested : wipe_cancelled);
  }
  EXPECT_EQ(s->find_login_attempts("ann", "192.0.2.1").failures, hosts * rounds);
  // ann has number 1 and the eight hosts' users take 2 to 9, so the next is 10 = 8 + 2.
  EXPECT_EQ(s->next_userid(), hosts + 2);
}

TEST_F(PgStore, RestartMidRequestLeavesNothingHalfWritten) {
  auto s = host();
  {
    transaction t(*s, txn_mode::write);
    s->add_journal({0, 1, 1, "ip", "f", 1, "kept", 1, "t"});
    t.commit();
  }
  // A transaction open while the database goes down fails as a whole.
  std::string m;
  {
    transaction t(*s, txn_mode::write);
    s->add_journal({0, 1, 1, "ip", "f", 1, "lost-1", 1, "t"});
    // Stopped after the first row was sent but before the commit, so the server holds unfinished
    // work when it goes down.
    pg().stop();
    // Either call may be the one that reports the lost connection; what counts is that the
    // transaction as a whole does not succeed.
    m = message_of([&] {
      s->add_journal({0, 1, 1, "ip", "f", 1, "lost-2", 1, "t"});
      t.commit();
    });
  }
  EXPECT_NE(m, "(no store_error)");
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  // Requests during the outage fail at once with one line.
  auto start = std::chrono::steady_clock::now();
  m = message_of([&] { host(); });
  EXPECT_NE(m.find("cannot connect to the database"), std::string::npos) << m;
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The checks before this are non-fatal, so the shared server is started again for the suite's
  // other tests even when one of them fails.
  pg().start();

  // A store opened after the restart, with a new connection; the one s was using went down with
  // the server.
  auto after = host();
  {
    transaction t(*after, txn_mode::write);
    after->add_journal({0, 1, 1, "ip", "f", 1, "after", 1, "t"});
    t.commit();
  }
  transaction t(*after, txn_mode::read);
  std::vector<std::string> idents;
  after->for_each_journal([&](const journal_entry& e) { idents.push_back(e.ident); });
  // "lost-1" had been accepted before the stop and is still absent: only the rows that were
  // committed remain, in the order they were added.
  EXPECT_EQ(idents, (std::vector<std::string>{"kept", "after"}));
}

}  // namespace
