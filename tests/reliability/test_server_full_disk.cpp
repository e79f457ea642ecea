// The reference server's store on a file system that fills up: every command
// that writes is refused with its one-line error, and the store afterwards
// opens and holds exactly what it held before; no report is left
// half-written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/seed.hpp"
#include "core/serve.hpp"
#include "small_tmpfs.hpp"
#include "store/store.hpp"

namespace {

class still_clock : public zkq::server_clock {
 public:
  std::int64_t now_ms() override { return now; }
  void sleep_ms(std::int64_t ms) override { now += ms; }
  std::int64_t now = 1'800'000'000'000;
};

constexpr const char* seed = R"json({
  "users": [{"name": "ann", "password": "open sesame 1", "userid": 101}],
  "devices": [{"devname": "usb one", "dev_value": 5}],
  "documents": [{"path": "/srv/a.txt", "device": "usb one", "filecode": "FC-A",
                 "ident": "F0000000000000000000000000000000000a"}],
  "config": [{"name": "retention", "value": "30"}]
})json";

constexpr const char* tokens = "FullDiskSessionToken001 FullCode1 ";

// Everything the commands below could change, as text.
std::string snapshot(zkq::store& s) {
  std::ostringstream o;
  zkq::transaction t(s, zkq::txn_mode::read);
  o << "user " << (s.find_user("ann") ? 1 : 0) << " "
    << s.find_login_attempts("ann", "127.0.0.1").failures << "\n";
  for (const auto& d : s.devices()) o << "dev " << d.devname << d.wipe_state << d.wipe_arg << "\n";
  for (const auto& w : s.file_wipes()) o << "wipe " << w.path << "\n";
  s.for_each_journal([&](const zkq::journal_entry& e) { o << "jour " << e.thumbprint << "\n"; });
  for (const auto& c : s.config()) o << "conf " << c.name << "=" << c.value << "\n";
  t.commit();
  return o.str();
}

TEST(FullDisk, ServerStoreRefusesWholeAndStaysReadable) {
  vz::test::small_tmpfs disk(1 << 20);
  NEED_TMPFS(disk);
  const std::string dir = disk.file("store");
  still_clock clock;
  {
    auto s = zkq::create_store(dir);
    zkq::load_seed(*s, seed);
    zkq::transaction t(*s, zkq::txn_mode::write);
    s->add_session({zkq::session_key("FullDiskSessionToken001", "FullCode1"), 101, "ann",
                    "127.0.0.1", 1'900'000'000});
    t.commit();
  }
  std::string before;
  {
    auto s = zkq::open_store(dir);
    before = snapshot(*s);
  }
  const auto names_before =
      vz::test::fs::directory_iterator(dir + "/reports") == vz::test::fs::directory_iterator();
  ASSERT_TRUE(names_before);  // no report yet
  disk.fill();

  // As the library sends them.
  const std::string writes[] = {
      std::string(tokens) +
          "cmd sql \"delete tabqvr_config where itemname='retention'; \t\t\t\t\t\t insert into "
          "tabqvr_config(itemname, itemvalue) \t\t\t\t\t\t values('retention', '31')\"",
      std::string(tokens) + "cmd wipe dev wipe  usb one:3",
      std::string(tokens) + "cmd wipe file /srv/a.txt",
      std::string(tokens) + "query report documents",
      "login ann open sesame 1",
  };
  auto s = zkq::open_store(dir);
  for (const auto& w : writes) {
    SCOPED_TRACE(w);
    zkq::served r = zkq::serve(*s, clock, w, "127.0.0.1 40000 22");
    EXPECT_FALSE(r.ok()) << "accepted on a full disk";
    EXPECT_TRUE(r.reply.empty());
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
  }
  s.reset();
  // Room again: the store opens, holds what it held, and still works.
  vz::test::fs::remove(disk.file(".filler"));
  auto again = zkq::open_store(dir);
  EXPECT_EQ(snapshot(*again), before);
  EXPECT_TRUE(vz::test::fs::directory_iterator(dir + "/reports") ==
              vz::test::fs::directory_iterator())
      << "a report was left behind";
  // With room, the same commands go through: the refusals came from the disk.
  for (const auto& w : writes) {
    SCOPED_TRACE(w);
    zkq::served r = zkq::serve(*again, clock, w, "127.0.0.1 40000 22");
    EXPECT_TRUE(r.ok()) << r.error;
  }
}

}  // namespace
