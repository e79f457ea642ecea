// A soak of the channel: 2000 calls (after 200 to warm up) from 8 threads mixing good replies,
// output without a header, clients that never answer, clients killed midway
// and clients that leave a helper holding the pipe. Every call must give
// its case's result, and afterwards the process must hold what it held
// before: the same descriptors, no child (nor helper) left running, and
// resident memory within a stated bound of where it stood after warming up.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.hpp"
#include "proc_census.hpp"
#include "support/channel_number.hpp"
#include "support/fake_vsh.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory resident in its quarantine (256 MiB by
// default), which would swamp the bound measured here; a small quarantine
// still catches uses after free of recent blocks.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "quarantine_size_mb=8";
}
#endif

namespace {

using vz::test::scoped_env;

enum class kind { good, no_header, silent, killed, helper };

// Which case call i is: mostly good replies, each failure regularly.
kind kind_of(int i) {
  if (i % 100 == 10) return kind::silent;
  if (i % 100 == 60) return kind::helper;
  if (i % 10 == 3) return kind::no_header;
  if (i % 10 == 7) return kind::killed;
  return kind::good;
}

constexpr int calls = 2000;
constexpr int warm_up = 200;
constexpr int workers = 8;
// Growth of the resident set allowed between the end of the warm-up and the
// end of the soak (seen here: under 0.5 MiB, under 2.5 MiB with
// AddressSanitizer). Losing one reply buffer or one read block per call
// would leave 80 MiB or more behind after 2000 calls.
constexpr long rss_bound_kib = 8192;

// The fake client's script: the command names the case and, for a good
// reply, which of the prepared replies to print.
constexpr const char* client_script = R"(set -- $VSH_COMMAND
case "$1" in
  good) cat "$FAKE_VSH_DIR/good.$2" ;;
  no_header) echo "Permission denied (publickey)." ;;
  silent) printf 'response from zkqvrctl(300)\n'; exec sleep 30 ;;
  killed) printf 'response from zkqvrctl(3000)\nQUJD'; kill -9 $$ ;;
  helper) sleep 30 & echo $! >> "$FAKE_VSH_DIR/helpers"
          printf 'response from zkqvrctl(300)\nQUJD'; exit 0 ;;
esac
)";

constexpr int good_replies = 4;
std::string good_payload(int k) { return vz::test::noise(1000 + 30000 * k, 7 + k); }

std::string check_call(int i) {
  vz::command cmd;
  kind k = kind_of(i);
  const char* names[] = {"good", "no_header", "silent", "killed", "helper"};
  cmd.lit(names[static_cast<int>(k)]).lit(" ").num(i % good_replies);
  vz::payload out;
  int rc = vz::test::remote_number("soak.example", "22", cmd, out);
  switch (k) {
    case kind::good: {
      std::string want = good_payload(i % good_replies);
      if (rc == static_cast<int>(want.size()) && out.size() == want.size() &&
          std::memcmp(out.data(), want.data(), want.size()) == 0)
        return {};
      break;
    }
    case kind::no_header:
      if (rc == QVR_ERR_REPLY) return {};
      break;
    case kind::silent:
      if (rc == QVR_ERR_TIMEOUT) return {};
      break;
    case kind::killed:  // 3 of 3000 bytes came: a reply cut short is no reply
      if (rc == QVR_ERR_REPLY && out.size() == 0) return {};
      break;
    case kind::helper:
      // The client is gone but its helper holds the pipe: the deadline ends
      // the wait and takes the helper down with the client's group.
      if (rc == QVR_ERR_TIMEOUT) return {};
      break;
  }
  return "call " + std::to_string(i) + " (" + names[static_cast<int>(k)] + "): result " +
         std::to_string(rc);
}

TEST(Soak, TwoThousandCallsLeaveNothingBehind) {
  vz::test::channel_env env;
  scoped_env timeout("QVR_TIMEOUT", "2");
  for (int k = 0; k < good_replies; ++k) {
    vz::test::write_file(env.vsh.dir() + "/good." + std::to_string(k),
                         vz::test::reply_text(good_payload(k)));
  }
  env.vsh.script(0, client_script);

  const int fds_before = vz::test::open_descriptors();
  const int children_before = vz::test::child_processes();

  // The first warm_up calls fill the allocator's caches (one arena per
  // thread); the resident set is measured from there on.
  std::atomic<int> next{0};
  std::atomic<long> rss_warm{-1}, rss_peak{0};
  std::vector<std::vector<std::string>> thread_faults(workers);
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      for (int i; (i = next.fetch_add(1)) < warm_up + calls;) {
        if (i == warm_up) rss_warm = vz::test::resident_kib();
        std::string f = check_call(i);
        if (!f.empty()) thread_faults[w].push_back(f);
        if (i > warm_up && i % 50 == 0) {
          long now = vz::test::resident_kib();
          long peak = rss_peak.load();
          while (now > peak && !rss_peak.compare_exchange_weak(peak, now)) {
          }
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  std::vector<std::string> faults;
  for (auto& tf : thread_faults) faults.insert(faults.end(), tf.begin(), tf.end());
  const long rss_end = vz::test::resident_kib();

  for (std::size_t i = 0; i < faults.size() && i < 20; ++i) ADD_FAILURE() << faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " calls gave the wrong result";

  EXPECT_EQ(vz::test::open_descriptors(), fds_before);
  EXPECT_EQ(vz::test::child_processes(), children_before);
  // Every helper was killed with its client's group (a zombie left for
  // whoever adopted it counts as gone).
  std::ifstream helpers(env.vsh.dir() + "/helpers");
  int helper_count = 0;
  for (long pid; helpers >> pid; ++helper_count) {
    char st = vz::test::process_state(pid);
    EXPECT_TRUE(st == 0 || st == 'Z') << "helper " << pid << " still runs (state " << st << ")";
    if (st != 0 && st != 'Z') ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_EQ(helper_count, (warm_up + calls) / 100);

  std::printf(
      "resident memory: %ld KiB after warm-up, peak %ld KiB, %ld KiB at the end "
      "(bound: +%ld KiB)\n",
      rss_warm.load(), rss_peak.load(), rss_end, rss_bound_kib);
  EXPECT_LE(rss_peak.load() - rss_warm, rss_bound_kib);
  EXPECT_LE(rss_end - rss_warm, rss_bound_kib);
}

}  // namespace
