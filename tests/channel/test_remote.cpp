// remote_call end to end, against the fake client first on PATH.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.hpp"
#include "channel/remote.hpp"
#include "platform/platform.hpp"
#include "support/channel_number.hpp"
#include "support/fake_vsh.hpp"
#ifndef _WIN32
#include "support/child.hpp"
#endif

namespace vz {
namespace {

using test::reply_text;
using test::scoped_env;
using args_t = std::vector<std::string>;

command cmd_of(std::string_view text) {
  command c;
  c.lit(text);
  return c;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The odd factor runs through all 256 byte values in each block of 256, and the shifted index
// changes the order from block to block, so a lost or repeated block shows. NUL bytes occur too,
// so results are compared by size and not as C strings.
std::string bytes_0_to(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return s;
}

// A call returns the payload's size or a negative code, which lets one number check both outcomes.
// key builds the key path that the client is expected to receive.
class Remote : public ::testing::Test, protected test::channel_env {
 protected:
  int call(std::string_view text, payload& out, const char* host = "srv.example",
           const char* port = "2222") {
    return test::remote_number(host, port, cmd_of(text), out);
  }
  std::string key(const std::string& dir, const std::string& host = "srv.example") {
    return dir + vz::plat_path_separator() + "id_qvrs-" + host + ".pub";
  }
};

TEST_F(Remote, ClientGetsExactArgumentsAndTheCommandInItsEnvironment) {
  vsh.reply(0, reply_text("hello"));
  payload p;
  // No shell: nothing in the command is expanded or split. It stays off
  // the command line, which every local user can read.
  const std::string command = "query file '/a b/$HOME' `id` * ; echo x";
  ASSERT_EQ(call(command, p), 5);
  EXPECT_STREQ(p.text(), "hello");
  ASSERT_EQ(vsh.calls(), 1);
  // The list is compared whole, so a command that slipped in as an extra argument would fail here.
  EXPECT_EQ(vsh.args(1), (args_t{"-i", key(conf.path()), "-p", "2222", "qvrs@srv.example"}));
  EXPECT_EQ(vsh.command(1), command);
}

TEST_F(Remote, KeyDirectoryFollowsConfDirThenProfileThenCurrent) {
  test::temp_dir profile_dir;
  struct row {
    const char* conf;
    const char* profile;
    std::string dir;
  };
  // An empty setting counts like a missing one: the search moves on to the next directory and ends
  // at the current one.
  const row rows[] = {
      {conf.path().c_str(), profile_dir.path().c_str(), conf.path()},
      {"", profile_dir.path().c_str(), profile_dir.path()},
      {nullptr, profile_dir.path().c_str(), profile_dir.path()},
      {"", "", "."},
      {nullptr, nullptr, "."},
  };
  vsh.reply(0, reply_text("x"));
  // Calls are numbered from 1 and each row makes one, so n keeps in step with the rows.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir);
    scoped_env c("CONF_DIR", r.conf), u("USERPROFILE", r.profile);
    payload p;
    ASSERT_EQ(call("q", p, "10.1.2.3", "0022"), 1);
    // The port reaches the client without leading zeros.
    EXPECT_EQ(vsh.args(++n), (args_t{"-i", key(r.dir, "10.1.2.3"), "-p", "22", "qvrs@10.1.2.3"}));
    EXPECT_EQ(vsh.command(n), "q");
  }
}

TEST_F(Remote, RefusedValuesRunNothing) {
  struct row {
    const char* host;
    const char* port;
    command cmd;
  };
  command bad_value;
  bad_value.lit("query file ").val("a\"b");
  // A host with a leading dash would reach the client as an option. Ports must lie between 1 and
  // 65535 with nothing behind the digits. The last two rows have a good address, but one command
  // holds a forbidden value and the other is empty.
  const row rows[] = {
      {"-oProxyCommand=sh", "22", cmd_of("q")},
      {"", "22", cmd_of("q")},
      {"srv example", "22", cmd_of("q")},
      {nullptr, "22", cmd_of("q")},
      {"srv", "0", cmd_of("q")},
      {"srv", "65536", cmd_of("q")},
      {"srv", "22x", cmd_of("q")},
      {"srv", nullptr, cmd_of("q")},
      {"srv", "22", bad_value},
      {"srv", "22", command()},
  };
  // The reply is there so that a value wrongly let through would give 1 and could not be mistaken
  // for a refusal.
  vsh.reply(0, reply_text("x"));
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.host ? r.host : "(null)") + " " + (r.port ? r.port : "(null)"));
    payload p;
    EXPECT_EQ(test::remote_number(r.host, r.port, r.cmd, p), -1);
    EXPECT_TRUE(p.empty());
  }
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(Remote, CommandLineLimit) {
  vsh.reply(0, reply_text("x"));
  // The line is measured with an empty command, which leaves the rest of the limit for the command
  // text. A line of channel_line_max - 1 characters still runs; one character more is refused
  // before the client starts.
  const std::size_t overhead = client_line(key(conf.path()), "2222", "srv.example", "").size();
  payload p;
  EXPECT_EQ(call(std::string(channel_line_max - 1 - overhead, 'a'), p), 1);
  EXPECT_EQ(vsh.command(1).size(), channel_line_max - 1 - overhead);
  EXPECT_EQ(call(std::string(channel_line_max - overhead, 'a'), p), -1);
  EXPECT_EQ(vsh.calls(), 1);
}

TEST_F(Remote, PiecesWithDelaysAndHeaderSplitAcrossReads) {
  const std::string payload_bytes = bytes_0_to(3000);
  const std::string text = "Warning: banner\n" + reply_text(payload_bytes);
  // The cut falls inside the header's own word: the first piece ends in "zkq". The pause between
  // pieces makes the reader see them in separate reads, so it has to carry an unfinished header
  // over from one read to the next.
  const std::size_t mid = text.find("zkqvr") + 3;
  vsh.reply(0,
            {text.substr(0, mid), text.substr(mid, 20), text.substr(mid + 20, 1500),
             text.substr(mid + 1520)},
            0.05);
  payload p;
  ASSERT_EQ(call("q", p), 3000);
  EXPECT_EQ(std::string(p.text(), p.size()), payload_bytes);
}

TEST_F(Remote, LargePayload) {
  const std::string payload_bytes = bytes_0_to(1 << 20);
  vsh.reply(0, reply_text(payload_bytes));
  payload p;
  ASSERT_EQ(call("q", p), 1 << 20);
  EXPECT_EQ(std::string(p.text(), p.size()), payload_bytes);
  // These bytes lie beyond size() but belong to the buffer: the payload is followed by eight
  // zeros, so it can also be read as text.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(p.data()[p.size() + i], 0);
}

TEST_F(Remote, ReplyEndsWithoutTerminator) {
  // The text decodes to the five bytes the header declares, so the end of the output is accepted
  // in place of the line with the dot.
  vsh.reply(0, "response from zkqvrctl(5)\naGVsbG8=\n");
  payload p;
  EXPECT_EQ(call("q", p), 5);
  EXPECT_STREQ(p.text(), "hello");
}

TEST_F(Remote, OutputWithoutHeader) {
  vsh.reply(0, "Host key verification failed.\n");
  payload p;
  EXPECT_EQ(call("q", p), -3);
  EXPECT_TRUE(p.empty());
}

TEST_F(Remote, CompleteReplyDoesNotWaitForTheClientToExit) {
  // The declared size decides, not the text: "b2s=" decodes to "ok", yet a reply that declares 0
  // gives an empty payload.
  vsh.reply(1, "response from zkqvrctl(0)\nb2s=\n.\n");
  vsh.reply(2, "response from zkqvrctl(2)\nb2s=\n.\n");
  vsh.hold(0, 20);
  auto t0 = std::chrono::steady_clock::now();
  payload p;
  EXPECT_EQ(call("q", p), 0);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(call("q", p), 2);
  EXPECT_STREQ(p.text(), "ok");
  // Both calls together must stay far below the hold of a single client, so waiting for even one
  // of them to exit would fail here.
  EXPECT_LT(seconds_since(t0), 5.0);
}

TEST_F(Remote, TimeoutKillsTheClient) {
  scoped_env t("QVR_TIMEOUT", "1");
  vsh.hold(0, 20);
  // Half a reply, then silence.
  vsh.reply(2, "response from zkqvrctl(5)\naGVs");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto t0 = std::chrono::steady_clock::now();
    payload p;
    EXPECT_EQ(call("q", p), QVR_ERR_TIMEOUT);
    EXPECT_TRUE(p.empty());
    double s = seconds_since(t0);
    // The lower bound shows that the limit was really waited for, with a little room for clock
    // rounding. The upper one shows that the client was not waited for.
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 4.0);
  }
}

TEST_F(Remote, TimeoutKillsWhatTheClientLeftBehind) {
  scoped_env t("QVR_TIMEOUT", "1");
  // The client ends at once, but a helper it started keeps the output open
  // and outlives it; the timeout must take the helper down too.
  vsh.helper(1, 30);
  payload p;
  EXPECT_EQ(call("q", p), QVR_ERR_TIMEOUT);
  const int helper = vsh.helper_pid(1);
  // The pid goes to kill_process further down, so a missing or senseless one must stop the test
  // here.
  ASSERT_GT(helper, 1);
  bool gone = false;
  // A killed process may stay visible for a moment, so it is polled for up to about three seconds,
  // well short of the time the helper would run by itself.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = test::process_gone(helper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (!gone) test::kill_process(helper);  // leave nothing running behind the test
  EXPECT_TRUE(gone) << "the helper " << helper << " survived the timeout";
}

// Once the reply is complete, the client gets a moment to end by itself
// (here it finishes its own work first), then whatever it left holding the
// output is ended with its process group.
TEST_F(Remote, CompleteReplyGivesTheClientAGraceThenEndsItsGroup) {
  vsh.reply(1, "response from zkqvrctl(2)\nb2s=\n.\n");
  vsh.helper(1, 30);
  // The client is still busy when its reply is complete, and writes its mark only after this hold.
  // Ending it at once would leave no mark.
  vsh.hold(1, 0.02);
  vsh.mark_exit(1, vsh.dir() + "/exited");
  auto t0 = std::chrono::steady_clock::now();
  payload p;
  EXPECT_EQ(call("q", p), 2);
  EXPECT_STREQ(p.text(), "ok");
  EXPECT_LT(seconds_since(t0), 5.0) << "the helper holding the output is not waited for";
  // The mark is read once, without polling, so the client must have finished before the call
  // returned.
  EXPECT_EQ(test::read_file(vsh.dir() + "/exited"), "done\n") << "the client had its grace";
  const int helper = vsh.helper_pid(1);
  ASSERT_GT(helper, 1);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = test::process_gone(helper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (!gone) test::kill_process(helper);
  EXPECT_TRUE(gone) << "the helper " << helper << " outlived the call";
}

TEST_F(Remote, ClientEnvironmentLacksTheHeaderKeyAndHoldsOnlyThisCommand) {
  scoped_env key("QVR_HEADER_KEY", "0011223344556677");
  scoped_env other("VZ_SOME_SETTING", "kept");
  // A command the host's own environment holds is replaced, not doubled.
  scoped_env stale("VSH_COMMAND", "stale command");
  vsh.record_env(0, {"QVR_HEADER_KEY", "VZ_SOME_SETTING", "VSH_COMMAND"});
  vsh.reply(0, reply_text("ok"));
  payload p;
  ASSERT_EQ(call("q x", p), 2);
  // The exact text covers three rules: the header key is removed, other settings pass through, and
  // VSH_COMMAND holds this call's command instead of the stale one.
  EXPECT_EQ(vsh.env_seen(1), "QVR_HEADER_KEY unset\nVZ_SOME_SETTING=kept\nVSH_COMMAND=q x\n");
}

#ifdef _WIN32
// The host's standard output is a pipe nobody reads: the trace line's write
// fails, and the call does not.
TEST_F(Remote, TraceToAClosedPipe) {
  scoped_env trace("QVR_TRACE", nullptr);
  vsh.reply(0, reply_text("ok"));
  // Text still buffered must go to the real output before descriptor 1 is pointed at the pipe.
  std::fflush(stdout);
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  // The new descriptor owns the pipe handle from here on, so closing the descriptor also closes
  // the handle.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), 0);
  ASSERT_GE(fd, 0);
  const int saved = _dup(1);
  ASSERT_EQ(_dup2(fd, 1), 0);
  payload out;
  int rc = call("q", out);
  // The second call runs with the stream already marked by the first failed write, and must
  // succeed all the same.
  int rc2 = call("q", out);
  // What is left in the buffer is flushed while descriptor 1 is still the broken pipe, and the
  // error mark is cleared, so later test output starts afresh on the real one.
  std::fflush(stdout);
  std::clearerr(stdout);
  _dup2(saved, 1);
  _close(saved);
  _close(fd);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(rc2, 2);
}
#else
// The host's standard output is a pipe nobody reads: the trace line must
// neither kill the host with SIGPIPE nor fail the call.
TEST_F(Remote, TraceToAClosedPipe) {
  scoped_env trace("QVR_TRACE", nullptr);
  vsh.reply(0, reply_text("ok"));
  // SIGPIPE ends a whole process, so the calls run in a child whose exit code tells which check
  // failed.
  test::child c([&] {
    int p[2];
    if (::pipe(p) != 0) return 20;
    ::close(p[0]);
    ::dup2(p[1], 1);
    payload out;
    int rc = call("q", out);
    int rc2 = call("q", out);
    sigset_t pending, mask;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // A library that blocks SIGPIPE around its write must also consume the pending signal and
    // restore the mask. Otherwise the host would be hit later, or would stay changed.
    if (sigismember(&pending, SIGPIPE) || sigismember(&mask, SIGPIPE)) {
      return 21;
    }
    return rc == 2 && rc2 == 2 ? 0 : 22;
  });
  test::child_result r = c.wait();
  ASSERT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << "21: SIGPIPE left pending or blocked; 22: the call failed";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro of its own for this, while Clang answers through __has_feature. That test is
// nested because a compiler without __has_feature could not parse it within the same condition.
#define VZ_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZ_UNDER_ASAN 1
#endif
#endif

#ifndef _WIN32
// The field name includes its colon. atoll skips the blanks after it and stops at the unit, and a
// field that is not found gives -1. With AddressSanitizer its only user is compiled out, hence the
// attribute.
[[maybe_unused]] std::int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}
#endif

// A reply declaring 256 MiB followed by 300 MiB of base64 text: the text is
// decoded as it arrives, so the peak is the decoded payload (222 MiB) and a
// fixed amount, not the text and the payload together.
#ifndef _WIN32
// (POSIX only: it reads the peak from /proc. The decoder it measures is the
// same code on Windows.)
TEST_F(Remote, PeakMemoryOfALargeReplyIsThePayloadAndAFixedAmount) {
#ifdef VZ_UNDER_ASAN
  GTEST_SKIP()
      << "resident memory is not the library's under AddressSanitizer (shadow, quarantine)";
#else
  // Each 57 bytes become 76 characters and a newline. So 4085361 lines make 314572797 bytes of
  // text, just under 300 MiB, for a payload of 232865577 bytes.
  constexpr std::size_t input = 4085361u * 57;  // 300 MiB of text in lines of 76
  vsh.script(0, "printf 'response from zkqvrctl(" + std::to_string(input) + ")\\n'\nhead -c " +
                    std::to_string(input) + " /dev/zero | base64 -w 76\nprintf '.\\n'\n");
  test::child c([&] {
    // The peak so far is the parent's; start counting from here.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The resident size before the call is the baseline, the second figure is the call's result
    // and the third is the peak. The parent subtracts the first from the third.
    std::int64_t figures[3] = {status_kib("VmRSS:"), 0, 0};
    payload p;
    figures[1] = call("q", p);
    figures[2] = status_kib("VmHWM:");
    ssize_t w = ::write(1, figures, sizeof figures);
    return w == sizeof figures ? 0 : 1;
  });
  test::child_result r = c.wait();
  std::int64_t figures[3] = {};
  // The child may have died before writing all 24 bytes, so only what arrived is copied and the
  // length is checked afterwards.
  const std::size_t got = std::min(r.out.size(), sizeof figures);
  std::memcpy(figures, r.out.data(), got);
  ASSERT_EQ(got, sizeof figures);
  ASSERT_TRUE(r.exited && r.code == 0);
  EXPECT_EQ(figures[1], static_cast<std::int64_t>(input));
  ASSERT_GT(figures[0], 0);
  const double peak_mib = double(figures[2] - figures[0]) / 1024;
  std::printf("peak over the start: %.1f MiB for a payload of %.1f MiB\n", peak_mib,
              double(input) / (1 << 20));
  // The payload alone takes about 222 MiB, which leaves some 78 for everything else. Keeping the
  // text as well would need about 522 and fail.
  EXPECT_LE(peak_mib, 300.0);
#endif
}
#endif

TEST_F(Remote, ZeroTimeoutWaitsForSlowReplies) {
  // The same slow reply: cut off under a one-second limit, whole under none.
  vsh.reply(0, {"response from zkqvrctl(2)\n", "b2s=\n.\n"}, 1.2);
  payload p;
  {
    scoped_env t("QVR_TIMEOUT", "1");
    EXPECT_EQ(call("q", p), QVR_ERR_TIMEOUT);
  }
  scoped_env t("QVR_TIMEOUT", "0");
  EXPECT_EQ(call("q", p), 2);
}

TEST_F(Remote, ClientMissingFromPath) {
  test::temp_dir empty;
  scoped_env path("PATH", empty.path().c_str());
  payload p;
  EXPECT_EQ(call("q", p), -2);
  EXPECT_EQ(vsh.calls(), 0);
}

#ifndef _WIN32
// (The Windows counterpart is in tests/windows.)
TEST_F(Remote, ChildGetsPipesAndNothingElse) {
  // What the child sees of its descriptors and signals, sent back as payload.
  vsh.script(0, R"sh(
blk=$(awk '/^SigBlk/{print $2}' /proc/$$/status)
ign=$(awk '/^SigIgn/{print $2}' /proc/$$/status)
[ -p /dev/stdin ] && in=pipe || in=other
o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); i=$(readlink /proc/$$/fd/0)
[ "$o" = "$e" ] && [ "$o" != "$i" ] && out=shared || out=apart
[ -e /proc/$$/fd/$LEAK_FD ] && leak=yes || leak=no
s="$blk $ign $in $out $leak"
printf 'response from zkqvrctl(%d)\n' ${#s}
printf '%s\n.\n' "$(printf %s "$s" | base64 -w0)" >&2
)sh");
  // A client started by plain fork and exec would inherit this descriptor. The script learns its
  // number through LEAK_FD and looks for it.
  int leak_fd = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leak_fd, 0);
  scoped_env leak("LEAK_FD", std::to_string(leak_fd).c_str());
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked signals and ignored ones both survive exec, so the client would start with this mask
  // and with SIGPIPE ignored unless the library resets them for it.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  payload p;
  int rc = call("q", p);

  // The signal state is put back before the first check, because a failed ASSERT leaves the
  // function at once.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak_fd);

  ASSERT_GT(rc, 0);
  std::string blk, ign_mask, in, out, leaked;
  std::istringstream fields(p.text());
  fields >> blk >> ign_mask >> in >> out >> leaked;
  // (The shell itself blocks SIGINT while it waits for a substitution.)
  EXPECT_EQ(std::stoull(blk, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u) << blk;
  unsigned long long ignored = std::stoull(ign_mask, nullptr, 16);
  // Signal s is bit s - 1 of the mask, so SIGPIPE, number 13, is bit 12.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ign_mask;
  EXPECT_EQ(in, "pipe");
  // Output and errors share one pipe. The script sends its payload text to standard error, so that
  // text arrives only because of this.
  EXPECT_EQ(out, "shared");
  EXPECT_EQ(leaked, "no");
}

#endif

// A member is built after the base classes and destroyed before them, so this setting replaces any
// the base made and is undone first.
class RemoteTrace : public Remote {
 protected:
  scoped_env trace_on{"QVR_TRACE", nullptr};
};

TEST_F(RemoteTrace, ShowsTheClientLineWithoutSecrets) {
  vsh.reply(0, reply_text("x"));
  login_record rec{};
  std::strcpy(rec.auth_id, "TOKEN-ID-123");
  std::strcpy(rec.auth_code, "CODE99");
  command query;
  query.auth(rec).lit("query config");
  command login;
  login.lit("login ").val("alice").lit(" ").omitted("s3cret-pw");

  payload p;
  testing::internal::CaptureStdout();
  int rc1 = test::remote_number("srv.example", "2222", query, p);
  int rc2 = test::remote_number("srv.example", "2222", login, p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc1, 1);
  EXPECT_EQ(rc2, 1);
  const std::string k = key(conf.path());
  // The trace shows the command behind the address although the client gets it through its
  // environment. Tokens appear as stars, while an omitted value leaves nothing but the space
  // before it.
  EXPECT_EQ(out, "vsh -i \"" + k + "\" -p 2222 qvrs@srv.example *** *** query config\n" +
                     "vsh -i \"" + k + "\" -p 2222 qvrs@srv.example login alice \n");
  // The client itself got the real values.
  EXPECT_EQ(vsh.command(1), "TOKEN-ID-123 CODE99 query config");
  EXPECT_EQ(vsh.command(2), "login alice s3cret-pw");
}

TEST_F(RemoteTrace, StderrSendsTheLineToStandardError) {
  vsh.reply(0, reply_text("x"));
  // This setting comes after the fixture's own and holds until the test ends.
  scoped_env err("QVR_TRACE", "stderr");
  payload p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("q", p), 1);
  std::string err_text = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "") << "standard output is the host's";
  EXPECT_EQ(err_text, "vsh -i \"" + key(conf.path()) + "\" -p 2222 qvrs@srv.example q\n");
}

TEST_F(RemoteTrace, OffSilencesAndRefusalsTraceNothing) {
  vsh.reply(0, reply_text("x"));
  payload p;
  testing::internal::CaptureStdout();
  {
    scoped_env off("QVR_TRACE", "off");
    EXPECT_EQ(call("q", p), 1);
  }
  // The inner setting has ended, so tracing is on again here: the silence comes from the refusal,
  // not from "off".
  EXPECT_EQ(call("q", p, "-bad"), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vz
