// The companion's scan against identifying the same files one by one in one
// thread: 2,000 plain files of 64 KiB to 4 MiB, in the page cache. Goal: at
// least 0.8 x cores times faster. Prints ROW and NOTE lines for bench/run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vizedururid_ext.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

struct counter {
  int files = 0;
  int failed = 0;
  static int QVR_CALL add(void* self, const qvrx_scan_item* item) {
    auto* c = static_cast<counter*>(self);
    ++c->files;
    if (item->status != 0) ++c->failed;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_scan DATA_DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/scan";
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr int count = 2000;
  std::mt19937_64 rng(2026);
  std::uniform_int_distribution<std::size_t> size_of(64 << 10, 4 << 20);
  std::vector<std::string> paths;
  std::vector<char> buf(4 << 20);
  for (auto& c : buf) c = static_cast<char>(rng());
  std::uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    // Ten folders, so that the walk has something to walk.
    const std::string sub = dir + "/d" + std::to_string(i % 10);
    fs::create_directories(sub);
    paths.push_back(sub + "/f" + std::to_string(i));
    const std::size_t n = size_of(rng);
    buf[i % 4096] ^= 1;  // every file its own content
    std::FILE* f = std::fopen(paths.back().c_str(), "wb");
    if (!f || std::fwrite(buf.data(), 1, n, f) != n || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
      return 1;
    }
    bytes += n;
  }
  // Into the page cache: one identification of each, untimed.
  char ident[QVR_IDENT_SIZE];
  for (const auto& p : paths) qvrapi_file_identify(p.c_str(), ident);

  auto t0 = clock_type::now();
  for (const auto& p : paths) {
    if (qvrapi_file_identify(p.c_str(), ident) != 0) {
      std::fprintf(stderr, "identify failed: %s\n", p.c_str());
      return 1;
    }
  }
  const double one_by_one = seconds_since(t0);

  counter c;
  t0 = clock_type::now();
  int n = qvrx_scan(dir.c_str(), 0, &counter::add, &c);
  const double scan = seconds_since(t0);
  fs::remove_all(dir);
  if (n != count || c.failed != 0) {
    std::fprintf(stderr, "scan reported %d files, %d failed\n", n, c.failed);
    return 1;
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double speedup = one_by_one / scan;
  const double goal = 0.8 * cores;
  // bench/run takes lower as better: the scan's time as a share of the
  // one-by-one time, against 1 / goal.
  std::printf(
      "ROW\tscan 2000 files: time vs one by one\t%.3f\tx 1 thread\t%.3f\t"
      "%.3f s vs %.3f s; %.1f x faster on %u cores (goal %.1f x)\n",
      scan / one_by_one, 1.0 / goal, scan, one_by_one, speedup, cores, goal);
  std::printf("NOTE\tscan: %d files, %.0f MiB, %.0f MiB/s scanned, %.0f MiB/s one by one\n", count,
              bytes / 1048576.0, bytes / 1048576.0 / scan, bytes / 1048576.0 / one_by_one);
  return 0;
}
