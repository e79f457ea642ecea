// Every path of a call closes its descriptors and reaps its child.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

#include "channel/channel.hpp"
#include "support/channel_number.hpp"
#include "support/fake_vsh.hpp"

namespace vz {
namespace {

using test::scoped_env;

// The count takes in the "." and ".." entries and the descriptor opendir itself uses, so it means
// something only when compared with another count.
int open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

bool no_child_left() {
  errno = 0;
  // ECHILD comes back only when there is no child at all. A running child gives 0 and an unreaped
  // one gives its pid, so both count as left over.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The descriptor limit under which exactly `free_fds` numbers are unused.
rlim_t limit_leaving(int free_fds) {
  int seen = 0;
  for (int fd = 0;; ++fd) {
    // The limit is one above the highest number allowed. With 0 to 4 open and two to be left free,
    // 5 and 6 are passed over and 7 is returned.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++seen > free_fds) {
      return static_cast<rlim_t>(fd);
    }
  }
}

TEST(ChannelHygiene, PipeFailuresGiveTheirCodesAndCloseWhatWasOpened) {
  test::fake_vsh vsh;
  scoped_env t("QVR_TRACE", "off");
  vsh.reply(0, "response from zkqvrctl(2)\nb2s=\n.\n");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // No room for the output pipe, then room for it but not the input pipe.
  const std::pair<int, int> rows[] = {{0, -1}, {1, -1}, {2, -11}, {3, -11}};
  for (const auto& [free_fds, want] : rows) {
    SCOPED_TRACE(free_fds);
    const int before = open_descriptors();
    command cmd;
    cmd.lit("q");
    payload p;
    rlimit lim = old;
    // Only the soft limit is lowered, so the process can raise it again afterwards.
    lim.rlim_cur = limit_leaving(free_fds);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    int rc = test::remote_number("srv", "22", cmd, p);
    // The old limit returns before anything is checked, since open_descriptors needs a free
    // descriptor to read the directory.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(rc, want);
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_EQ(vsh.calls(), 0);
  EXPECT_TRUE(no_child_left());
}

TEST(ChannelHygiene, TwoHundredCallsLeaveNoDescriptorOrChild) {
  test::fake_vsh vsh;
  test::temp_dir conf, empty;
  scoped_env c("CONF_DIR", conf.path().c_str());
  scoped_env t("QVR_TRACE", "off");
  scoped_env timeout("QVR_TIMEOUT", "1");
  // The call number picks the kind of reply.
  vsh.script(0, R"sh(
case $(( n % 5 )) in
  0) if [ $(( n % 50 )) = 0 ]; then sleep 20; fi
     printf 'response from zkqvrctl(2)\nb2s=\n.\n' ;;
  1) echo 'Permission denied (publickey).' ;;
  2) printf 'response from zkqvrctl(0)\nmore text\n'; sleep 20 ;;
  3) printf 'response from zkqvrctl(2)\nb2s=\n.\n'; sleep 20 ;;
  4) printf 'banner\nresponse from zkqvrctl(5)\naGVs'; printf 'bG8=\n' ;;
esac
)sh");
  ASSERT_TRUE(no_child_left());
  const int before = open_descriptors();
  ASSERT_GT(before, 0);

  // The script picks its reply by the number of clients started, which falls behind i with each
  // call that starts none: 195 starts in 200 calls.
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
    // Starts 50, 100 and 150 sleep past the one-second limit. For the rest the remainder picks the
    // result, so start 54 has remainder 4 and yields the five bytes of "hello".
    int want = n % 50 == 0 ? QVR_ERR_TIMEOUT : (int[]){2, -3, 0, 2, 5}[n % 5];
    EXPECT_EQ(test::remote_number("srv", "22", cmd, p), want);
    // A positive result is the payload's size; with zero or an error the payload must be empty.
    EXPECT_EQ(p.size(), static_cast<std::size_t>(want > 0 ? want : 0));
  }
  EXPECT_EQ(vsh.calls(), spawned);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_child_left());
}

}  // namespace
}  // namespace vz
