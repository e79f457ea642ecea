// Several server hosts on one store: each host is its own store object (its
// own connection), as each forced-command process is. What one host does,
// the others see, and concurrent changes of one device end in a state that
// some serial order of the same commands gives.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "tests/fixture.hpp"

namespace zkq::test {
namespace {

class Hosts : public server_fixture {
 protected:
  void SetUp() override {
    server_fixture::SetUp();
    other_ = GetParam().open(dir_.path());
  }
  // A command through the second host.
  std::vector<std::uint8_t> payload_b(std::string_view command) {
    fake_clock clock;
    clock.now = clock_.now;
    served r = serve(*other_, clock, command, "192.0.2.77 40000 22");
    EXPECT_TRUE(r.ok()) << command << ": " << r.error;
    return decode_reply(r.reply).value_or(std::vector<std::uint8_t>{});
  }
  std::unique_ptr<store> other_;
};

std::string tokens_of(const std::vector<std::uint8_t>& login) {
  auto rec = records_of<login_record>(login);
  if (rec.size() != 1) return "";
  return text(rec[0].auth_id, sizeof rec[0].auth_id) + " " +
         text(rec[0].auth_code, sizeof rec[0].auth_code) + " ";
}

TEST_P(Hosts, ALoginThroughOneHostIsGoodOnTheOther) {
  const std::string tokens = tokens_of(payload(std::string("login alice ") + right_password));
  ASSERT_FALSE(tokens.empty());
  auto cfg = records_of<config_item>(payload_b(tokens + "query config"));
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(text(cfg[0].itemname, sizeof cfg[0].itemname), "alpha");
  // and back: a login through the second host works through the first
  const std::string back = tokens_of(payload_b(std::string("login bob ") + right_password));
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(records_of<device_record>(payload(back + "query localdev")).size(), 3u);
}

TEST_P(Hosts, AReportFromOneHostDownloadsFromTheOtherAndIsRemovedForBoth) {
  auto p = payload(alice + "query report devices");
  const std::string path(p.begin(), p.end());
  ASSERT_TRUE(path.starts_with("reports/")) << path;
  const std::string name = path.substr(8);
  auto content = payload_b(alice + "sftp download " + name + " 0 65536");
  EXPECT_EQ(std::string(content.begin(), content.end()),
            "devname,dev_value,wipe_state,wipe_arg\r\nC:,-2,0,0\r\ndisk3,70000,0,0\r\n"
            "usb one,5,0,0\r\n");
  EXPECT_EQ(payload_b(alice + "cmd unlink " + path), (std::vector<std::uint8_t>{'0'}));
  expect_refused(alice + "sftp download " + name + " 0 65536");
}

// Two clients, each through its own host, race on one device many times.
// Each round starts from "requested"; one client cancels, the other moves
// the wipe on. Whichever runs first, the device ends cancelled, and the
// replies tell the same story: a lost update would leave the device in
// progress after its cancel was confirmed.
TEST_P(Hosts, WipeAndCancelOfOneDeviceEndConsistent) {
  constexpr int rounds = 25;
  std::unique_ptr<store> hosts[2] = {GetParam().open(dir_.path()), GetParam().open(dir_.path())};
  std::barrier sync(2);
  std::vector<std::int32_t> seen[2];
  std::string errors[2];
  auto client = [&](int i) {
    const std::string verb = i == 0 ? "cancel" : "progress";
    for (int r = 0; r < rounds; ++r) {
      if (i == 0) (void)payload_b(alice + "cmd wipe dev wipe  usb one:" + std::to_string(r));
      sync.arrive_and_wait();
      fake_clock clock;
      clock.now = clock_.now;
      served s = serve(*hosts[i], clock, alice + "cmd wipe dev " + verb + "  usb one:0",
                       "192.0.2.5 50123 22");
      auto recs =
          records_of<device_record>(decode_reply(s.reply).value_or(std::vector<std::uint8_t>{}));
      if (!s.ok() || recs.size() != 1) {
        errors[i] += s.error + ";";
        seen[i].push_back(-1);
      } else {
        seen[i].push_back(be(recs[0].wipe_state));
      }
      sync.arrive_and_wait();
    }
  };
  std::thread a(client, 0), b(client, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors[0] + errors[1], "");
  int cancel_first = 0, progress_first = 0;
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    EXPECT_EQ(seen[0][r], wipe_cancelled);  // a cancel of a wipe not done always cancels
    // progress first: in progress, then cancelled; cancel first: stays cancelled
    EXPECT_TRUE(seen[1][r] == wipe_in_progress || seen[1][r] == wipe_cancelled) << seen[1][r];
    (seen[1][r] == wipe_in_progress ? progress_first : cancel_first)++;
  }
  transaction t(*store_, txn_mode::read);
  auto d = store_->find_device("usb one");
  EXPECT_EQ(d->wipe_state, wipe_cancelled);
  EXPECT_EQ(d->wipe_arg, rounds - 1);
  t.commit();
  RecordProperty("progress_first", progress_first);
  RecordProperty("cancel_first", cancel_first);
}

// Many hosts move one requested wipe on at once: exactly one of them takes
// it into progress, every later one sees it in progress and finishes it or
// finds it done.
TEST_P(Hosts, ConcurrentProgressTakesEachStepOnce) {
  constexpr int clients = 6;
  (void)payload(alice + "cmd wipe dev wipe  disk3:9");
  std::vector<std::unique_ptr<store>> hosts;
  for (int i = 0; i < clients; ++i) hosts.push_back(GetParam().open(dir_.path()));
  std::barrier sync(clients);
  std::vector<std::int32_t> seen(clients, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      fake_clock clock;
      clock.now = clock_.now;
      sync.arrive_and_wait();
      served s =
          serve(*hosts[i], clock, alice + "cmd wipe dev progress  disk3:0", "192.0.2.5 50123 22");
      auto recs =
          records_of<device_record>(decode_reply(s.reply).value_or(std::vector<std::uint8_t>{}));
      if (s.ok() && recs.size() == 1) seen[i] = be(recs[0].wipe_state);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), wipe_in_progress), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), wipe_done), clients - 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, Hosts, testing::ValuesIn(test_backends()), backend_name);

}  // namespace
}  // namespace zkq::test
