// Login throttling and the life of sessions, on every backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/password.hpp"
#include "tests/fixture.hpp"

namespace zkq::test {
namespace {

using Logins = server_fixture;
using Sessions = server_fixture;

constexpr const char* home = "192.0.2.5 50123 22";        // alice's own address
constexpr const char* intruder = "198.51.100.9 4000 22";  // another client

// Attempts that all start at the same moment. One that has to wait is held
// until every attempt has taken its slot (is waiting, or is done), so that
// each slot is taken before any queued attempt is checked, whatever the
// scheduler does.
struct start_line {
  std::mutex m;
  std::condition_variable cv;
  int left;
  std::vector<std::int64_t> waits;

  explicit start_line(int attempts) : left(attempts) {}
  void arrive() {
    std::lock_guard l(m);
    if (--left == 0) cv.notify_all();
  }
};

class held_clock final : public server_clock {
 public:
  held_clock(start_line& line, std::int64_t now) : line_(line), now_(now) {}
  std::int64_t now_ms() override { return now_; }
  void sleep_ms(std::int64_t ms) override {
    std::unique_lock l(line_.m);
    line_.waits.push_back(ms);
    arrived_ = true;
    if (--line_.left == 0) line_.cv.notify_all();
    if (!line_.cv.wait_for(l, std::chrono::seconds(120), [&] { return line_.left == 0; })) {
      ADD_FAILURE() << "the other attempts never took their slots";
    }
  }
  // For an attempt that did not wait: it took its slot and is done.
  void done() {
    if (!arrived_) line_.arrive();
  }

 private:
  start_line& line_;
  std::int64_t now_;
  bool arrived_ = false;
};

TEST_P(Logins, ParallelGuessesQueueWithDoublingWaits) {
  {
    transaction t(*store_, txn_mode::write);
    store_->set_setting(login_wait_unit_setting, "10");  // waits of 10 ms, 20 ms, ... not seconds
    t.commit();
  }
  constexpr int attempts = 9;
  start_line line(attempts);
  std::vector<served> results(attempts);
  std::vector<std::thread> pool;
  for (int i = 0; i < attempts; ++i) {
    pool.emplace_back([&, i] {
      auto own = GetParam().open(dir_.path());  // a connection of its own, as a process has
      held_clock clock(line, clock_.now);
      results[i] = serve(*own, clock, "login alice wrong guess", home);
      clock.done();
    });
  }
  for (auto& t : pool) t.join();

  // Three attempts are checked at once; each one after them waits for the
  // one before plus a delay that doubles: 10, +20, +40, +80, +160 ms. The
  // next would have to wait past 60 units (600 ms) and is turned away
  // unchecked, saying why.
  std::sort(line.waits.begin(), line.waits.end());
  EXPECT_EQ(line.waits, (std::vector<std::int64_t>{10, 30, 70, 150, 310}));
  int turned_away = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.reply, "response from zkqvrctl(0)\n\n.\n");
    if (!r.notice.empty()) {
      ++turned_away;
      EXPECT_EQ(r.notice, "too many failed logins; try again in 1 s");
    }
  }
  EXPECT_EQ(turned_away, 1);
  transaction t(*store_, txn_mode::read);
  EXPECT_EQ(store_->find_login_attempts("alice", "192.0.2.5").failures, attempts - 1);
  t.commit();
}

TEST_P(Logins, UnknownNamesWaitLikeKnownOnes) {
  auto waits = [&](const std::string& name, const char* client) {
    clock_.sleeps.clear();
    for (int i = 0; i < free_failures + 3; ++i) {
      served r = serve(*store_, clock_, "login " + name + " wrong", client);
      EXPECT_EQ(r.reply, "response from zkqvrctl(0)\n\n.\n") << name;
    }
    return clock_.sleeps;
  };
  const std::vector<std::int64_t> doubling = {1000, 2000, 4000};
  EXPECT_EQ(waits("alice", intruder), doubling);
  EXPECT_EQ(waits("nobody", intruder), doubling);
  EXPECT_EQ(waits("nobody", home), doubling);
}

TEST_P(Logins, OneAddressCannotLockTheUserOutElsewhere) {
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(serve(*store_, clock_, "login alice guess", intruder).reply,
              "response from zkqvrctl(0)\n\n.\n");
  }
  // Queued far ahead from the intruder's address...
  clock_.sleeps.clear();
  served r = serve(*store_, clock_, std::string("login alice ") + right_password, intruder);
  ASSERT_FALSE(clock_.sleeps.empty());
  // ...while alice, from her own, is checked at once.
  clock_.sleeps.clear();
  r = serve(*store_, clock_, std::string("login alice ") + right_password, home);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(decode_reply(r.reply)->size(), sizeof(login_record));
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(r.notice, "");
}

TEST_P(Logins, ATurnedAwayLoginSaysWhenToTryAgain) {
  {
    transaction t(*store_, txn_mode::write);
    store_->set_login_attempts("alice", "192.0.2.5", {10, clock_.now + max_wait_ms + 1500});
    t.commit();
  }
  served r = call(std::string("login alice ") + right_password);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.reply, "response from zkqvrctl(0)\n\n.\n");  // unchecked: the library says -1
  EXPECT_EQ(r.notice, "too many failed logins; try again in 62 s");
  EXPECT_TRUE(clock_.sleeps.empty());
  // Once the queue has passed, the right password is checked and clears it.
  clock_.now += max_wait_ms + 1500;
  r = call(std::string("login alice ") + right_password);
  EXPECT_EQ(decode_reply(r.reply)->size(), sizeof(login_record));
  EXPECT_EQ(r.notice, "");
  transaction t(*store_, txn_mode::read);
  EXPECT_EQ(store_->find_login_attempts("alice", "192.0.2.5").failures, 0);
  t.commit();
}

TEST_P(Sessions, AnEndedSessionIsToldSo) {
  const std::string unknown = "AliceSessionToken000009 AliceCode ";
  served r = call(unknown + "query localdev");
  EXPECT_EQ(r.error, session_ended);
  EXPECT_EQ(r.reply, "");

  clock_.now += 3600 * 1000;  // the fixture's sessions last an hour
  r = call(alice + "query localdev");
  EXPECT_EQ(r.error, session_ended);
  EXPECT_EQ(r.reply, "");
}

TEST_P(Sessions, LastOnlyWhileTheirUserExists) {
  {
    transaction t(*store_, txn_mode::write);
    EXPECT_TRUE(store_->remove_user("bob"));
    EXPECT_FALSE(store_->remove_user("bob"));
    t.commit();
  }
  served r = call(bob + "query localdev");
  EXPECT_EQ(r.error, session_ended);
  EXPECT_TRUE(call(alice + "query localdev").ok());

  // A new bob gets a number never given before; the old session stays ended.
  std::int32_t new_bob = 0;
  {
    transaction t(*store_, txn_mode::write);
    new_bob = store_->next_userid();
    EXPECT_EQ(new_bob, bob_id + 1);
    EXPECT_THROW(store_->add_user({bob_id, "carl", "h"}), conflict_error);
    store_->add_user({new_bob, "bob", hash_password("new")});
    t.commit();
  }
  expect_refused(bob + "query localdev");
  EXPECT_EQ(call(bob + "cmd wipe file /x").error, session_ended);

  // The name and the number must both be the user's.
  {
    transaction t(*store_, txn_mode::write);
    store_->add_session({session_key("MixedSessionToken000001", "MixedCode"), new_bob, "alice", "",
                         clock_.now / 1000 + 60});
    t.commit();
  }
  EXPECT_EQ(call("MixedSessionToken000001 MixedCode query localdev").error, session_ended);
}

TEST_P(Sessions, JournalRowsCarryTheSessionsOwnAddress) {
  const std::string insert =
      "cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
      "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('8',current,"
      "'10.9.9.9','FC','1','F0',2,'0123456789abcdef0123456789abcdef01234567')\"";
  // The record may claim any address, and the request may come from any:
  // the row keeps the one bob logged in from.
  served r = serve(*store_, clock_, bob + insert, "203.0.113.1 1 22");
  ASSERT_TRUE(r.ok()) << r.error;
  std::vector<std::string> ips;
  transaction t(*store_, txn_mode::read);
  store_->for_each_journal([&](const journal_entry& e) { ips.push_back(e.clientip); });
  t.commit();
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.6"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Logins, testing::ValuesIn(test_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Stores, Sessions, testing::ValuesIn(test_backends()), backend_name);

}  // namespace
}  // namespace zkq::test
