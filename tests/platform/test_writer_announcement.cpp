// A writer's announcement: one announced at a time, seen by every other open
// of the file (in this process or another), and apart from the whole-file
// lock, which neither blocks it nor is blocked by it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#ifndef _WIN32
#include "support/child.hpp"
#endif

namespace vz::test {
namespace {

class Announcement : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("doc");
    write_file(path_, "content");
  }
  plat_file writer() const { return plat_open(path_.c_str(), open_read | open_write); }
  plat_file reader() const { return plat_open(path_.c_str(), open_read); }

  temp_dir dir_;
  std::string path_;
};

TEST_F(Announcement, OneWriterAtATimeAndEveryOtherOpenSeesIt) {
  plat_file a = writer(), b = writer(), r = reader();
  ASSERT_TRUE(a.is_open() && b.is_open() && r.is_open());
  // Asking takes nothing: b can announce right after.
  EXPECT_EQ(plat_writer_announced(r), 0);
  EXPECT_EQ(plat_announce_writer(b, true), lock_taken);
  EXPECT_EQ(plat_announce_writer(a, true), lock_busy);
  EXPECT_EQ(plat_writer_announced(r), 1);
  EXPECT_EQ(plat_writer_announced(a), 1);

  EXPECT_EQ(plat_announce_writer(b, false), 0);
  EXPECT_EQ(plat_writer_announced(r), 0);
  EXPECT_EQ(plat_announce_writer(a, true), lock_taken);
  a.close();
  EXPECT_EQ(plat_writer_announced(r), 0) << "closing withdraws it";
}

TEST_F(Announcement, IsApartFromTheWholeFileLock) {
  plat_file a = writer(), b = writer(), r = reader();
  ASSERT_TRUE(a.is_open() && b.is_open() && r.is_open());
  // Readers in: a writer still announces, and more readers still get the
  // lock (staying out is the readers' choice, not the lock's).
  ASSERT_EQ(plat_try_lock(r, plat_lock::shared), lock_taken);
  EXPECT_EQ(plat_announce_writer(a, true), lock_taken);
  plat_file r2 = reader();
  EXPECT_EQ(plat_try_lock(r2, plat_lock::shared), lock_taken);
  r.close();
  r2.close();
  // The announced writer takes the lock through the same open, and another
  // open, once the first has withdrawn, announces while the lock is held.
  EXPECT_EQ(plat_try_lock(a, plat_lock::exclusive), lock_taken);
  EXPECT_EQ(plat_announce_writer(a, false), 0);
  EXPECT_EQ(plat_announce_writer(b, true), lock_taken);
  EXPECT_EQ(plat_try_lock(b, plat_lock::exclusive), lock_busy) << "the lock is still a's";
  a.close();
  EXPECT_EQ(plat_try_lock(b, plat_lock::exclusive), lock_taken);
}

#ifndef _WIN32
TEST_F(Announcement, IsSeenByAnotherProcess) {
  // The child announces on its own open and keeps it until its input ends.
  child other(
      [&] {
        plat_file mine = writer();
        if (plat_announce_writer(mine, true) != lock_taken) return 1;
        if (::write(1, "announced\n", 10) != 10) return 2;
        char c;
        return ::read(0, &c, 1) < 0 ? 3 : 0;
      },
      {.hold_input = true});
  ASSERT_TRUE(other.read_until("announced\n"));
  plat_file a = writer(), r = reader();
  EXPECT_EQ(plat_writer_announced(r), 1);
  EXPECT_EQ(plat_announce_writer(a, true), lock_busy);
  other.close_input();
  child_result done = other.wait();
  EXPECT_TRUE(done.exited && done.code == 0) << done.status() << " " << done.err;
  EXPECT_EQ(plat_writer_announced(r), 0) << "gone with the process";
  EXPECT_EQ(plat_announce_writer(a, true), lock_taken);
}

// Another program's record lock over the whole file (as an editor takes
// one) covers the range too, but announces no writer: readers are not kept
// out by it. A writer cannot announce over it and waits as it would without.
TEST_F(Announcement, AnotherProgramsRecordLockIsNone) {
  child editor(
      [&] {
        plat_file mine = writer();
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(static_cast<int>(mine.native()), F_SETLK, &whole) != 0) return 1;
        if (::write(1, "locked\n", 7) != 7) return 2;
        char c;
        return ::read(0, &c, 1) < 0 ? 3 : 0;
      },
      {.hold_input = true});
  ASSERT_TRUE(editor.read_until("locked\n"));
  plat_file a = writer(), r = reader();
  EXPECT_EQ(plat_writer_announced(r), 0);
  EXPECT_EQ(plat_announce_writer(a, true), lock_busy);
  editor.close_input();
  EXPECT_EQ(editor.wait().status(), 0);
}
#endif

}  // namespace
}  // namespace vz::test
