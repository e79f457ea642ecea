// Every path of a call closes its handles and ends its child: the Windows
// counterpart of tests/channel/test_hygiene.cpp, counted with the process's
// handle count. (Making CreatePipe fail on purpose, as the POSIX test does
// with the descriptor limit, has no Win32 equivalent.)
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>
#include <vector>

#include "channel/channel.hpp"
#include "support/channel_number.hpp"
#include "support/fake_vsh.hpp"

namespace vz {
namespace {

using test::scoped_env;

// The handles this process holds. Wine's GetProcessHandleCount always says
// 0; its table of all handles (SystemHandleInformation) is then counted.
DWORD handle_count() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  struct entry {
    ULONG pid;
    UCHAR type, flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  std::vector<unsigned char> buf(std::size_t{1} << 20);
  for (;;) {
    ULONG got = 0;
    NTSTATUS s = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buf.data(),
                                          static_cast<ULONG>(buf.size()), &got);
    if (s == static_cast<NTSTATUS>(0xC0000004L) && buf.size() < (std::size_t{1} << 28)) {
      buf.resize(buf.size() * 2);  // STATUS_INFO_LENGTH_MISMATCH
      continue;
    }
    if (s < 0) return 0;
    break;
  }
  ULONG count = 0;
  std::memcpy(&count, buf.data(), sizeof count);
  const auto* e = reinterpret_cast<const entry*>(buf.data() + sizeof(ULONG_PTR));
  for (ULONG i = 0; i < count; ++i) n += e[i].pid == GetCurrentProcessId();
  return n;
}

// Processes started by this one that still run.
int children_running() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e)) {
    if (e.th32ParentProcessID == GetCurrentProcessId() && !test::process_gone(e.th32ProcessID)) ++n;
  }
  CloseHandle(snap);
  return n;
}

TEST(ChannelHygiene, TwoHundredCallsLeaveNoHandleOrChild) {
  test::temp_dir conf, empty;
  scoped_env c("CONF_DIR", conf.path().c_str());
  scoped_env t("QVR_TRACE", "off");
  scoped_env timeout("QVR_TIMEOUT", "1");
  // First calls, one of each kind, open what stays open for the process's
  // life (the C runtime's, the system's own), so that only the calls below
  // are counted. GoogleTest's first SCOPED_TRACE opens a thread handle that
  // it keeps.
  {
    SCOPED_TRACE("warm-up");
    test::fake_vsh warm_up;
    warm_up.reply(1, "response from zkqvrctl(2)\nb2s=\n.\n");
    warm_up.hold(1, 20);
    warm_up.hold(2, 20);
    warm_up.reply(3, "Permission denied (publickey).\n");
    warm_up.reply(4, "response from zkqvrctl(5)\naGVsbG8=\n");
    payload p;
    command cmd;
    cmd.lit("q");
    ASSERT_EQ(test::remote_number("srv", "22", cmd, p), 2);
    ASSERT_EQ(test::remote_number("srv", "22", cmd, p), QVR_ERR_TIMEOUT);
    ASSERT_EQ(test::remote_number("srv", "22", cmd, p), -3);
    ASSERT_EQ(test::remote_number("srv", "22", cmd, p), 5);
    scoped_env path("PATH", empty.path().c_str());
    ASSERT_EQ(test::remote_number("srv", "22", cmd, p), -2);
  }
  test::fake_vsh vsh;
  // The client's call number picks the kind of reply.
  for (int n = 1; n <= 200; ++n) {
    switch (n % 5) {
      case 0:
        if (n % 50 == 0) {
          vsh.hold(n, 20);  // nothing within the deadline
        } else {
          vsh.reply(n, "response from zkqvrctl(2)\nb2s=\n.\n");
        }
        break;
      case 1:
        vsh.reply(n, "Permission denied (publickey).\n");
        break;
      case 2:  // declared empty: answered at once, the client left running
        vsh.reply(n, "response from zkqvrctl(0)\nmore text\n");
        vsh.hold(n, 20);
        break;
      case 3:  // complete, the client still running
        vsh.reply(n, "response from zkqvrctl(2)\nb2s=\n.\n");
        vsh.hold(n, 20);
        break;
      case 4:  // no terminator: taken when the output ends
        vsh.reply(n, std::vector<std::string>{"banner\nresponse from zkqvrctl(5)\naGVs", "bG8=\n"});
        break;
    }
  }
  ASSERT_EQ(children_running(), 0);
  const DWORD before = handle_count();
  ASSERT_GT(before, 0u);

  int spawned = 0;
  for (int i = 1; i <= 200; ++i) {
    SCOPED_TRACE(i);
    payload p;
    command cmd;
    cmd.lit("q");
    if (i % 40 == 0) {
      // A few where the client cannot be started at all.
      scoped_env path("PATH", empty.path().c_str());
      EXPECT_EQ(test::remote_number("srv", "22", cmd, p), -2);
      continue;
    }
    int n = ++spawned;
    int want = n % 50 == 0 ? QVR_ERR_TIMEOUT : (int[]){2, -3, 0, 2, 5}[n % 5];
    EXPECT_EQ(test::remote_number("srv", "22", cmd, p), want);
    EXPECT_EQ(p.size(), static_cast<std::size_t>(want > 0 ? want : 0));
  }
  EXPECT_EQ(vsh.calls(), spawned);
  EXPECT_EQ(handle_count(), before);
  EXPECT_EQ(children_running(), 0);
}

}  // namespace
}  // namespace vz
