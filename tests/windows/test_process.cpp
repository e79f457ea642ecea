// The Win32 child process: what reaches the child (its arguments exactly as
// given, the two pipes and no other handle, no window), where the program is
// looked for, and the deadline.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/fake_vsh.hpp"
#include "windows/win_run.hpp"

namespace vz::test {
namespace {

// Everything the child printed until its output ended.
std::string output_of(plat_process& p) {
  std::string all;
  std::uint8_t buf[4096];
  const plat_deadline deadline = plat_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::int64_t n = p.read(buf, deadline);
    if (n <= 0) break;
    all.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return all;
}

class Process : public ::testing::Test {
 protected:
  temp_dir bin;
  scoped_env path{
      "PATH",
      (bin.path() + ";" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")).c_str()};
  void SetUp() override {
    copy_file(exe_dir() + "argv_echo.exe", bin.file("echo.exe"));
    copy_file(exe_dir() + "child_probe.exe", bin.file("probe.exe"));
  }
};

TEST_F(Process, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> args = {
      "-i",
      "C:\\Documents and Settings\\u\\id_qvrs-srv.pub",
      "tok code query localfile \"C:\\My Documents\\a b.txt\"",
      "trailing backslash\\",
      "trailing backslashes\\\\",
      "\\\\server\\share\\dir with space\\",
      "quote \\\" after a backslash",
      "two  spaces\tand a tab",
      "",
  };
  std::vector<std::string> argv = {"echo"};
  argv.insert(argv.end(), args.begin(), args.end());
  plat_process p;
  ASSERT_EQ(p.start(argv), proc_ok);
  std::string out = output_of(p);
  p.stop();
  // The C runtime's split, then CommandLineToArgvW's: both give argv back.
  std::size_t split = out.find('\1');
  ASSERT_NE(split, std::string::npos) << out;
  std::vector<std::string> crt = split_nul(out.substr(0, split));
  std::vector<std::string> shell = split_nul(out.substr(split + 1));
  ASSERT_FALSE(crt.empty());
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(crt.front(), "echo");
  crt.erase(crt.begin());
  shell.erase(shell.begin());
  EXPECT_EQ(crt, args);
  EXPECT_EQ(shell, args);
}

TEST_F(Process, ChildGetsThePipesAndNothingElse) {
  // An inheritable handle of the host's, as a careless host might hold.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leak = CreateEventA(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(leak, nullptr);
  scoped_env probe_leak("PROBE_LEAK",
                        std::to_string(reinterpret_cast<std::uintptr_t>(leak)).c_str());
  plat_process p;
  const std::vector<std::string> argv = {"probe"};
  ASSERT_EQ(p.start(argv), proc_ok);
  std::string out = output_of(p);
  p.stop();
  CloseHandle(leak);
  EXPECT_EQ(out, "in=pipe out=pipe shared=yes leak=no console_window=no show=hidden reserved2=0\n");
}

TEST_F(Process, ProgramIsFoundOnPathOnly) {
  // Not in the current directory, nor beside the host program, where
  // CreateProcess itself would look first.
  temp_dir cwd;
  copy_file(exe_dir() + "child_probe.exe", cwd.file("stray.exe"));
  char old[MAX_PATH];
  GetCurrentDirectoryA(sizeof old, old);
  ASSERT_TRUE(SetCurrentDirectoryA(cwd.path().c_str()));
  plat_process p;
  const std::vector<std::string> stray = {"stray"}, beside = {"argv_echo"}, found = {"probe.exe"};
  EXPECT_EQ(p.start(stray), proc_err_spawn);
  EXPECT_EQ(p.start(beside), proc_err_spawn);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.start(found), proc_ok);
  SetCurrentDirectoryA(old);
  EXPECT_TRUE(p.running());
  p.stop();
  EXPECT_FALSE(p.running());
}

TEST_F(Process, DeadlineEndsTheWaitAndStopEndsTheChild) {
  fake_vsh vsh;  // first on PATH as vsh.exe
  vsh.reply(0, "partial");
  vsh.hold(0, 30);
  plat_process p;
  const std::vector<std::string> argv = {"vsh"};
  ASSERT_EQ(p.start(argv), proc_ok);
  std::uint8_t buf[64];
  auto t0 = plat_clock::now();
  std::string got;
  std::int64_t n;
  while ((n = p.read(buf, t0 + std::chrono::milliseconds(800))) > 0) {
    got.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  double s = std::chrono::duration<double>(plat_clock::now() - t0).count();
  EXPECT_EQ(n, proc_read_timeout);
  EXPECT_EQ(got, "partial");
  EXPECT_GE(s, 0.75);
  EXPECT_LT(s, 3.0);
  p.stop();
  EXPECT_FALSE(p.running());
}

}  // namespace
}  // namespace vz::test
