// POSIX: a writer's announcement, an open file description lock on the last
// byte an offset can name. Such a lock belongs to the open file, as flock
// does, so a second open in this process conflicts like another process;
// flock and it do not see each other on Linux. Where the system has no such
// locks, nothing is announced and the writer waits as it would without.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/platform.hpp"

namespace vz {

#ifdef F_OFD_SETLK

namespace {

struct flock intent_range(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = std::numeric_limits<off_t>::max() - 1;
  range.l_len = 1;
  range.l_pid = 0;  // required for open file description locks
  return range;
}

int fcntl_retrying(const plat_file& f, int cmd, struct flock& range) {
  int rc;
  do {
    rc = ::fcntl(static_cast<int>(f.native()), cmd, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int plat_announce_writer(const plat_file& f, bool on) {
  struct flock range = intent_range(on ? F_WRLCK : F_UNLCK);
  if (fcntl_retrying(f, F_OFD_SETLK, range) == 0) return on ? lock_taken : 0;
  return on && (errno == EAGAIN || errno == EACCES) ? lock_busy : -1;
}

int plat_writer_announced(const plat_file& f) {
  // Asks whether a reader's lock there would conflict: a writer's does. So
  // does another program's record lock over the whole file (an editor's),
  // told apart by its process (an open file description lock has none):
  // that is no writer of ours, and readers go in as they always did.
  struct flock range = intent_range(F_RDLCK);
  if (fcntl_retrying(f, F_OFD_GETLK, range) != 0) return -1;
  return range.l_type != F_UNLCK && range.l_pid == -1 ? 1 : 0;
}

#else

int plat_announce_writer(const plat_file&, bool) { return -1; }
int plat_writer_announced(const plat_file&) { return -1; }

#endif

}  // namespace vz
