// Helpers of the server's tests: the strict reply reader, a clock the tests
// move, and a runner for the zkqvrctl binary. Temporary directories and
// files are the library tests' (support/temp_dir.hpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serve.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace zkq::test {

using vz::test::read_file;
using vz::test::temp_dir;
using vz::test::write_file;

// The payload of a reply in exactly the form the server must print: the
// header at the very start, its length, full 64-character base64 lines, the
// terminator line, nothing after it, and a length that matches. Nothing when
// any of it is off.
std::optional<std::vector<std::uint8_t>> decode_reply(std::string_view text);

class fake_clock final : public server_clock {
 public:
  std::int64_t now = 1'700'000'000'000;  // ms
  std::vector<std::int64_t> sleeps;
  std::int64_t now_ms() override { return now; }
  void sleep_ms(std::int64_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
};

// A backend under test: makes a new, empty store inside a scratch directory.
struct backend {
  std::string name;
  std::function<std::unique_ptr<store>(const std::string& scratch)> create;
  // Opens the store create() made there, as a second process would.
  std::function<std::unique_ptr<store>(const std::string& scratch)> open;
};
std::vector<backend> test_backends();
inline void PrintTo(const backend& b, std::ostream* os) { *os << b.name; }
std::string backend_name(const testing::TestParamInfo<backend>& info);

struct run_result {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};
// Runs zkqvrctl with args. env entries "NAME=value" are set, "NAME" alone is
// removed; everything else is inherited.
run_result run_zkqvrctl(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, std::string_view input = {});

}  // namespace zkq::test
