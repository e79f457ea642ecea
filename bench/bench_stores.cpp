// The server's two stores under load: 16 concurrent clients for 10 seconds
// each, through the library and tools/vsh-local, on SQLite (a store
// directory), on PostgreSQL (a throwaway database) and on PostgreSQL through
// the pgbouncer (transaction mode) in front of it. Each client
// cycles through a read of a document, a list of devices, a journal insert
// and a wipe step of one device all clients share. Prints requests per
// second and the 50th and 99th percentile latency, overall and per request.
//
// Started directly it runs itself once under tests/e2e/harness.sh (SQLite)
// and twice under tests/e2e/with_postgres.sh (PostgreSQL, directly and
// pooled), which make, seed and remove the stores. Goal: through pgbouncer
// at least 0.9 times SQLite's requests per second, none failed, p99 at most
// 4 times p50 (the ROW lines bench/run reads).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vizedururid.h"

extern char** environ;

namespace {

constexpr int clients = 16;
constexpr auto duration = std::chrono::seconds(10);
constexpr const char* ident = "F00123456789abcdef0123456789abcdef00";  // in tests/e2e/seed.json
constexpr const char* kinds[] = {"query_file", "list_devices", "thumbprint", "wipe_devices"};
constexpr int kind_count = 4;

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Under the harness: the load itself. Prints one line per request kind and
// one for all, "<kind> <count> <failed> <p50 ms> <p99 ms>", then "seconds S".
int load() {
  ::setenv("QVR_TRACE", "off", 1);
  const std::string host = std::getenv("QVR_E2E_HOST"), port = std::getenv("QVR_E2E_PORT");
  const char* H = host.c_str();
  const char* P = port.c_str();
  login_record login{};
  file_record doc{};
  if (qvrapi_login(H, P, "ann", "open sesame 1", &login) != 0 ||
      qvrapi_query_file(H, P, &login, ident, &doc) != 0) {
    std::puts("error login or first query failed");
    return 1;
  }
  std::vector<double> ms[clients][kind_count];
  int failed[clients][kind_count] = {};
  std::atomic<bool> go{false};
  const auto start = std::chrono::steady_clock::now();
  const auto stop = start + duration;
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      while (!go) std::this_thread::yield();
      for (int i = c; std::chrono::steady_clock::now() < stop; ++i) {
        const int k = i % kind_count;
        auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        if (k == 0) {
          file_record r{};
          ok = qvrapi_query_file(H, P, &login, ident, &r) == 0 && r.copyno == doc.copyno;
        } else if (k == 1) {
          device_record d[8];
          ok = qvrapi_list_devices(H, P, &login, d, 8) == 3;
        } else if (k == 2) {
          char thumb[41];
          ok = qvrapi_operation_thumbprint(H, P, &login, &doc, 500 + c, thumb) >= 0;
        } else {
          device_record d{};
          std::strcpy(d.devname, "usb stick 1");
          d.wipe_arg = c;
          ok = qvrapi_wipe_devices(H, P, &login, 1 + i / kind_count % 3, &d, 1) == 1;
        }
        ms[c][k].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!ok) ++failed[c][k];
      }
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  int all_failed = 0;
  for (int k = 0; k < kind_count; ++k) {
    std::vector<double> v;
    int f = 0;
    for (int c = 0; c < clients; ++c) {
      v.insert(v.end(), ms[c][k].begin(), ms[c][k].end());
      f += failed[c][k];
    }
    all.insert(all.end(), v.begin(), v.end());
    all_failed += f;
    const std::size_t n = v.size();
    std::printf("%s %zu %d %.2f %.2f\n", kinds[k], n, f, percentile(v, 0.5), percentile(v, 0.99));
  }
  const std::size_t n = all.size();
  std::printf("all %zu %d %.2f %.2f\nseconds %.3f\n", n, all_failed, percentile(all, 0.5),
              percentile(all, 0.99), seconds);
  return all_failed == 0 ? 0 : 1;
}

// Runs argv and returns what it printed on standard output, and its status.
int capture(const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rows bench/run puts into its table (goal met when the figure is at
// most the goal). A run that failed counts as missed.
void print_goal_rows(double sqlite_rate, double direct_rate, double pooled_rate, int failed,
                     double p50, double p99) {
  const bool ran = sqlite_rate > 0 && pooled_rate > 0;
  std::printf("ROW\tpgbouncer, 16 clients: SQLite's rate / its\t%.2f\tx\t%.2f\t%.0f vs %.0f/s\n",
              ran ? sqlite_rate / pooled_rate : 99.0, 1 / 0.9, sqlite_rate, pooled_rate);
  std::printf("ROW\tpgbouncer, 16 clients: failed requests\t%d\trequests\t0\tin 10 s\n",
              failed < 0 ? 1 : failed);
  std::printf("ROW\tpgbouncer, 16 clients: p99 / p50\t%.2f\tx\t4\t%.1f ms vs %.1f ms\n",
              ran && p50 > 0 ? p99 / p50 : 99.0, p99, p50);
  std::printf("ROW\tPostgreSQL direct, 16 clients: SQLite's / its\t%.2f\tx\t-\t%.0f vs %.0f/s\n",
              sqlite_rate > 0 && direct_rate > 0 ? sqlite_rate / direct_rate : 99.0, sqlite_rate,
              direct_rate);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef VZ_E2E_HARNESS
  (void)argc, (void)argv;
  std::puts("bench_stores: built without the server (VZ_SERVER=OFF)");
  return 0;
#else
  if (std::getenv("QVR_E2E_MODE") != nullptr) return load();
  if (argc < 1) return 1;
  struct run {
    const char* name;
    std::vector<std::string> args;
  } runs[] = {
      {"SQLite", {"bash", VZ_E2E_HARNESS, "local", VZ_ZKQVRCTL, VZ_TOOLS_DIR, "--", argv[0]}},
      {"PostgreSQL",
       {"bash", VZ_E2E_WITH_POSTGRES, "1", "local", VZ_ZKQVRCTL, VZ_TOOLS_DIR, "--", argv[0]}},
      {"pgbouncer",
       {"env", "VZ_PG_POOLED=1", "bash", VZ_E2E_WITH_POSTGRES, "1", "local", VZ_ZKQVRCTL,
        VZ_TOOLS_DIR, "--", argv[0]}},
  };
  struct overall {
    double per_second = 0, p50 = 0, p99 = 0;
    int failed = -1;  // -1: the run failed
  } all[3];
  std::printf("%d concurrent clients for %lld s each, through tools/vsh-local\n", clients,
              static_cast<long long>(duration.count()));
  std::printf("%-11s %-13s %9s %7s %10s %8s %8s\n", "store", "request", "requests", "failed",
              "per second", "p50 ms", "p99 ms");
  int status = 0;
  for (std::size_t ri = 0; ri < 3; ++ri) {
    const auto& r = runs[ri];
    std::string out;
    int rc = capture(r.args, out);
    double seconds = 0;
    const char* p = std::strstr(out.c_str(), "seconds ");
    if (p) seconds = std::atof(p + 8);
    if (rc != 0 || seconds <= 0) {
      std::printf("%-11s run failed (status %d): %s\n", r.name, rc, out.c_str());
      status = 1;
      continue;
    }
    char kind[32];
    std::size_t n;
    int failed;
    double p50, p99;
    for (const char* line = out.c_str(); line && *line; line = std::strchr(line, '\n')) {
      if (*line == '\n') ++line;
      if (std::sscanf(line, "%31s %zu %d %lf %lf", kind, &n, &failed, &p50, &p99) == 5) {
        std::printf("%-11s %-13s %9zu %7d %10.1f %8.2f %8.2f\n", r.name, kind, n, failed,
                    static_cast<double>(n) / seconds, p50, p99);
        if (std::strcmp(kind, "all") == 0) {
          all[ri] = {static_cast<double>(n) / seconds, p50, p99, failed};
        }
      }
    }
  }
  print_goal_rows(all[0].per_second, all[1].per_second, all[2].per_second, all[2].failed,
                  all[2].p50, all[2].p99);
  return status;
#endif
}
