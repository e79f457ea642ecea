// Decoding a 16 MiB reply through the channel (the real client path, with a
// stand-in client that prints a prepared reply) against `base64 -d` on the
// same base64 text. Goal: the channel takes at most twice as long.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "channel/channel.hpp"

namespace {

constexpr std::size_t payload_size = std::size_t{16} << 20;
constexpr int rounds = 5;

std::string base64_lines(const std::vector<std::uint8_t>& in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() / 3 * 4 + in.size() / 48 + 8);
  std::size_t col = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (i + 1 < in.size()) v |= std::uint32_t{in[i + 1]} << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? tbl[v & 63] : '=';
    if ((col += 4) == 64) {
      out += '\n';
      col = 0;
    }
  }
  if (col != 0) out += '\n';
  return out;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "vzbench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  std::vector<std::uint8_t> payload(payload_size);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : payload) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const std::string text = base64_lines(payload);
  const std::string b64_path = dir + "/payload.b64";
  const std::string reply_path = dir + "/reply";
  const std::string bin = dir + "/bin";
  fs::create_directory(bin);
  bool ok = write_text(b64_path, text) &&
            write_text(reply_path, "response from zkqvrctl(" + std::to_string(payload_size) +
                                       ")\n" + text + ".\n") &&
            write_text(bin + "/vsh", "#!/bin/sh\nexec cat \"" + reply_path + "\"\n");
  fs::permissions(bin + "/vsh", fs::perms::owner_all);
  if (!ok) return 1;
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
    int rc = vz::remote_call("bench.example", "22", cmd, out);
    auto t = std::chrono::steady_clock::now() - t0;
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
    int rc = std::system(base64_cmd.c_str());
    auto t = std::chrono::steady_clock::now() - t0;
    if (rc != 0) {
      std::fprintf(stderr, "base64 -d failed\n");
      return 1;
    }
    best_base64 = std::min(best_base64, t);
  }

  const double ch = seconds(best_channel), b64 = seconds(best_base64);
  std::printf("payload: %zu bytes, base64 text: %zu bytes, best of %d\n", payload_size, text.size(),
              rounds);
  std::printf("channel (remote_call):  %8.1f ms  %7.1f MiB/s of text\n", ch * 1e3,
              text.size() / ch / (1 << 20));
  std::printf("base64 -d:              %8.1f ms  %7.1f MiB/s of text\n", b64 * 1e3,
              text.size() / b64 / (1 << 20));
  std::printf("ratio channel / base64: %8.2f  (goal <= 2.00)\n", ch / b64);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
