// Two server hosts, one PostgreSQL store: two sshd instances with their own
// host keys and the same forced command, reached through tools/vsh and the
// library. Run by with_postgres.sh (a throwaway database) and harness.sh
// (the two hosts). The store is read back through the server's store
// interface and, where that has no call for it, through libpq.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.hpp"
#include "postgres/pg_server.hpp"
#include "store/postgres/pq.hpp"
#include "store/store.hpp"
#include "support/channel_number.hpp"
#include "vizedururid.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct setup {
  std::string host = env("QVR_E2E_HOST");
  std::string port[2] = {env("QVR_E2E_PORT"), env("QVR_E2E_PORT2")};
  std::string store = env("QVR_E2E_STORE");
  std::string pg_dir = env("VZ_PG_DIR");
};

const setup& the() {
  static const setup s;
  return s;
}

const char* H() { return the().host.c_str(); }
const char* P(int host) { return the().port[host].c_str(); }

constexpr const char* ann_password = "open sesame 1";
constexpr const char* doc1_ident = "F00123456789abcdef0123456789abcdef00";

std::string field(const char* f, std::size_t width) { return std::string(f, strnlen(f, width)); }

// A raw command through the library's channel, for the steps that no single
// export splits across hosts.
int call(int host, const login_record& l, const std::string& verb, std::string& out) {
  vz::command c;
  c.auth(l).lit(verb);
  vz::payload p;
  int rc = vz::test::remote_number(H(), P(host), c, p);
  out.assign(p.text(), p.size());
  return rc;
}

std::int64_t count(const std::string& sql, const zkq::pq::params& values = {}) {
  zkq::pq::connection c(the().store, zkq::pq::clock::now() + 20s);
  return c.exec(sql, values).integer(0, 0);
}

class TwoHosts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (the().port[1].empty() || the().pg_dir.empty()) {
      GTEST_SKIP() << "not started by tests/e2e/with_postgres.sh with two hosts";
    }
    ::setenv("QVR_TRACE", "off", 1);
  }
  login_record login(int host, const char* user = "ann", const char* pw = ann_password) {
    login_record r{};
    EXPECT_EQ(qvrapi_login(H(), P(host), user, pw, &r), 0) << "through host " << host;
    return r;
  }
};

TEST_F(TwoHosts, TokensFromOneHostAreGoodOnTheOther) {
  for (int first : {0, 1}) {
    SCOPED_TRACE("login through host " + std::to_string(first));
    const int second = 1 - first;
    login_record l = login(first);
    device_record devs[8];
    int n = qvrapi_list_devices(H(), P(second), &l, devs, 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(field(devs[0].devname, 72), "C:");
    file_record f{};
    ASSERT_EQ(qvrapi_query_file(H(), P(second), &l, doc1_ident, &f), 0);
    EXPECT_EQ(field(f.filecode, 20), "DOC-1");
    config_item items[4];
    EXPECT_EQ(qvrapi_get_config(H(), P(second), &l, items, 4), 2);
  }
  // Unknown tokens are refused on both.
  login_record forged = login(0);
  std::memcpy(forged.auth_code, "XXXXXXXXX", 9);
  device_record devs[8];
  for (int host : {0, 1}) EXPECT_EQ(qvrapi_list_devices(H(), P(host), &forged, devs, 8), -3);
}

TEST_F(TwoHosts, AReportMadeThroughOneHostIsFetchedAndRemovedThroughTheOther) {
  login_record l = login(0);
  std::string path;
  ASSERT_GT(call(0, l, "query report documents", path), 0);
  ASSERT_TRUE(path.starts_with("reports/documents-")) << path;
  const std::string name = path.substr(8);
  auto stored = zkq::open_store(the().store)->reports().read(name, 0, 1u << 30);
  ASSERT_TRUE(stored);
  EXPECT_GT(stored->size(), 65536u);  // more than one piece

  std::string whole, piece;
  int pieces = 0;
  for (std::size_t off = 0;; off += 65536) {
    int rc = call(1, l, "sftp download " + name + " " + std::to_string(off) + " 65536", piece);
    ASSERT_GE(rc, 0);
    ++pieces;
    if (rc == 0) break;
    whole += piece;
  }
  EXPECT_EQ(pieces, static_cast<int>(stored->size() / 65536) + 2);
  EXPECT_EQ(whole, std::string(stored->begin(), stored->end()));

  std::string reply;
  EXPECT_GE(call(1, l, "cmd unlink " + path, reply), 0);
  EXPECT_FALSE(zkq::open_store(the().store)->reports().read(name, 0, 65536));
  EXPECT_EQ(call(0, l, "sftp download " + name + " 0 65536", reply), -3);  // gone for all

  // The library's own download, through the second host, leaves nothing.
  const std::string local = ::testing::TempDir() + "/journal-report.csv";
  ASSERT_EQ(qvrapi_download_report(H(), P(1), &l, "devices", local.c_str()), 0);
  EXPECT_EQ(count("SELECT count(*) FROM zkq_reports"), 0);
  std::remove(local.c_str());
}

// One client cancels through one host while another moves the wipe on
// through the other, round after round, each round from "requested".
// Serially either order ends cancelled, with the replies agreeing; a lost
// update would leave the device in progress after a confirmed cancel.
TEST_F(TwoHosts, WipeAndCancelThroughDifferentHostsEndConsistent) {
  constexpr int rounds = 12;
  login_record l[2] = {login(0), login(1, "ben", "b3n's pass")};
  std::barrier sync(2);
  std::vector<int> states[2];
  std::atomic<int> bad{0};
  auto client = [&](int i) {
    for (int r = 0; r < rounds; ++r) {
      if (i == 0) {
        device_record d{};
        std::strcpy(d.devname, "sd;card");
        d.wipe_arg = 100 + r;
        if (qvrapi_wipe_devices(H(), P(0), &l[0], 1, &d, 1) != 1) ++bad;
      }
      sync.arrive_and_wait();
      device_record d{};
      std::strcpy(d.devname, "sd;card");
      int rc = qvrapi_wipe_devices(H(), P(i), &l[i], i == 0 ? 3 : 2, &d, 1);
      states[i].push_back(rc == 1 ? d.wipe_state : -100 + rc);
      sync.arrive_and_wait();
    }
  };
  std::thread a(client, 0), b(client, 1);
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  for (int r = 0; r < rounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    EXPECT_EQ(states[0][r], zkq::wipe_cancelled);
    EXPECT_TRUE(states[1][r] == zkq::wipe_in_progress || states[1][r] == zkq::wipe_cancelled)
        << states[1][r];
  }
  auto s = zkq::open_store(the().store);
  zkq::transaction t(*s, zkq::txn_mode::read);
  auto d = s->find_device("sd;card");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->wipe_state, zkq::wipe_cancelled);
  EXPECT_EQ(d->wipe_arg, 100 + rounds - 1);
  t.commit();
}

// The database goes away while clients keep calling through both hosts:
// those calls fail cleanly and quickly, later ones succeed, and the journal
// holds exactly the rows whose calls succeeded.
TEST_F(TwoHosts, DatabaseRestartMidRun) {
  login_record l[2] = {login(0), login(1)};
  file_record f{};
  ASSERT_EQ(qvrapi_query_file(H(), P(0), &l[0], doc1_ident, &f), 0);
  std::atomic<bool> restarted{false};
  std::atomic<int> ok[2] = {0, 0}, down[2] = {0, 0}, after[2] = {0, 0}, other{0};
  std::atomic<long long> slowest_ms{0};
  auto client = [&](int i) {
    auto until = clock_type::now() + 90s;
    while (clock_type::now() < until && after[i] < 3) {
      auto t0 = clock_type::now();
      char thumb[41];
      int rc = qvrapi_operation_thumbprint(H(), P(i), &l[i], &f, 7000 + i, thumb);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
      if (ms.count() > slowest_ms) slowest_ms = ms.count();
      if (rc >= 0) {
        ++ok[i];
        if (restarted) ++after[i];
      } else if (rc == -3) {
        ++down[i];
      } else {
        ++other;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  std::thread a(client, 0), b(client, 1);
  std::this_thread::sleep_for(500ms);
  // Checked, not asserted: the clients must be joined on every path.
  EXPECT_EQ(vz::test::run_program({"bash", VZ_PG_TEMP_SCRIPT, "stop", the().pg_dir}), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(vz::test::run_program({"bash", VZ_PG_TEMP_SCRIPT, "start", the().pg_dir}), 0);
  restarted = true;
  a.join();
  b.join();
  for (int i : {0, 1}) {
    SCOPED_TRACE("host " + std::to_string(i));
    EXPECT_GE(down[i], 1);   // the outage was seen through this host
    EXPECT_EQ(after[i], 3);  // and calls succeed again
    EXPECT_EQ(count("SELECT count(*) FROM tabqvr_jour WHERE operation = $1",
                    zkq::pq::params().integer(7000 + i)),
              ok[i]);
  }
  EXPECT_EQ(other, 0);
  EXPECT_LT(slowest_ms, 30000);  // no call waited for the database to come back
}

}  // namespace
