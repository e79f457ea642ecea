// Waiting for a child's exit after its output ended: the client gets its
// grace and no more, whether the kernel has a process descriptor to wait on
// or not (the fault seam takes it away, as an older kernel would).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/process.hpp"
#include "support/fake_vsh.hpp"
#include "support/temp_dir.hpp"

namespace vz::test {
namespace {

struct way {
  const char* name;
  bool watch;  // false: the exit watch fails, the wait naps
};
const way ways[] = {{"ProcessDescriptor", true}, {"Naps", false}};
void PrintTo(const way& w, std::ostream* os) { *os << w.name; }

class ProcessExit : public ::testing::TestWithParam<way> {
 protected:
  void SetUp() override {
    if (!GetParam().watch) plat_fault_set(plat_fault::exit_watch, 1);
  }
  void TearDown() override { plat_fault_clear(); }

  // Starts `sh -c script` and reads its output to the end.
  void run_to_output_end(plat_process& p, const std::string& script) {
    const std::vector<std::string> argv = {"sh", "-c", script};
    ASSERT_EQ(p.start(argv), proc_ok);
    std::uint8_t buf[256];
    std::int64_t n;
    const auto deadline = plat_clock::now() + std::chrono::seconds(20);
    while ((n = p.read(buf, deadline)) > 0) {
    }
    ASSERT_EQ(n, proc_read_end);
  }
  static double seconds_since(plat_clock::time_point t0) {
    return std::chrono::duration<double>(plat_clock::now() - t0).count();
  }
  temp_dir dir;
};

// The child closes its output, then finishes its own work: the wait lasts
// until it ends, and not to the end of the grace.
TEST_P(ProcessExit, AChildEndingWithinTheGraceFinishesItsWork) {
  const std::string mark = dir.file("mark");
  plat_process p;
  run_to_output_end(p, "exec >/dev/null 2>&1; sleep 0.3; echo done > '" + mark + "'");
  const auto t0 = plat_clock::now();
  p.finish(std::chrono::seconds(30));
  EXPECT_EQ(read_file(mark), "done\n") << "the child was cut short";
  EXPECT_LT(seconds_since(t0), 15.0) << "the wait did not end with the child";
  EXPECT_FALSE(p.running());
}

// A child that outlives its grace is killed with its group, and reaped.
TEST_P(ProcessExit, AChildOutlivingTheGraceIsKilled) {
  const std::string pid_file = dir.file("pid");
  plat_process p;
  run_to_output_end(p, "echo $$ > '" + pid_file + "'; exec >/dev/null 2>&1; exec sleep 60");
  const auto t0 = plat_clock::now();
  p.finish(std::chrono::milliseconds(200));
  EXPECT_LT(seconds_since(t0), 15.0);
  const int pid = std::stoi(read_file(pid_file));
  EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_FALSE(p.running());
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessExit, ::testing::ValuesIn(ways),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vz::test
