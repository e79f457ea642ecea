// Decoding a 16 MiB reply through the channel (the real client path, with a
// stand-in client that prints a prepared reply) against `base64 -d` on the
// same base64 text. Goal: the channel takes at most 0.8 times as long.
// Prints the row that bench/run puts into its table.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/channel.hpp"
#include "support/channel_number.hpp"
#include "support/fake_vsh.hpp"

namespace {

constexpr std::size_t payload_size = std::size_t{16} << 20;
// Both sides run this many times and keep their fastest round, which drops rounds slowed by other
// load.
constexpr int rounds = 5;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the six X's in place, so dir must be a mutable string and holds the real
  // path only after the call.
  std::string dir = (fs::temp_directory_path() / "vzbench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  std::vector<std::uint8_t> payload(payload_size);
  // An xorshift generator with a fixed seed gives every run the same bytes. The seed must not be
  // zero, because zero would stay zero at each step.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : payload) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const std::string text = vz::test::base64_lines(payload);
  const std::string b64_path = dir + "/payload.b64";
  const std::string reply_path = dir + "/reply";
  const std::string bin = dir + "/bin";
  fs::create_directory(bin);
  // Throws (and ends the benchmark) when a file cannot be written.
  vz::test::write_file(b64_path, text);
  vz::test::write_file(reply_path, vz::test::reply_text(payload));
  vz::test::write_file(bin + "/vsh", "#!/bin/sh\nexec cat \"" + reply_path + "\"\n");
  fs::permissions(bin + "/vsh", fs::perms::owner_all);
  const std::string path =
      bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("CONF_DIR", dir.c_str(), 1);
  ::setenv("QVR_TRACE", "off", 1);

  auto best_channel = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < rounds; ++i) {
    vz::command cmd;
    cmd.lit("report bench");
    vz::payload out;
    auto t0 = std::chrono::steady_clock::now();
    int rc = vz::test::remote_number("bench.example", "22", cmd, out);
    // The clock stops before the comparison below, so checking 16 MiB is not counted.
    auto t = std::chrono::steady_clock::now() - t0;
    // The result must equal the byte count, 16777216, which fits an int. The size test precedes
    // memcmp so that it never reads past a short out.
    if (rc != static_cast<int>(payload_size) || out.size() != payload_size ||
        std::memcmp(out.data(), payload.data(), payload_size) != 0) {
      std::fprintf(stderr, "channel decoded wrongly (result %d)\n", rc);
      return 1;
    }
    best_channel = std::min(best_channel, t);
  }

  const std::string base64_cmd = "base64 -d < \"" + b64_path + "\" > /dev/null";
  auto best_base64 = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // This time includes starting a shell and reading the file.
    int rc = std::system(base64_cmd.c_str());
    auto t = std::chrono::steady_clock::now() - t0;
    if (rc != 0) {
      std::fprintf(stderr, "base64 -d failed\n");
      return 1;
    }
    best_base64 = std::min(best_base64, t);
  }

  // For example, 0.040 s against 0.050 s prints 0.80, just meeting the goal.
  const double ch = seconds(best_channel), b64 = seconds(best_base64);
  std::printf(
      "ROW\treply decoding, 16 MiB through the channel\t%.2f\tx base64 -d\t0.8\t"
      "%.3f s vs %.3f s\n",
      ch / b64, ch, b64);
  std::error_code ec;
  // With ec passed, a failed removal does not throw after the row is printed.
  fs::remove_all(dir, ec);
  return 0;
}
