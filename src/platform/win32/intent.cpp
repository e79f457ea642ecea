// Win32: a writer's announcement, LockFileEx on the byte before the one
// plat_try_lock takes. Like that lock it covers no byte a file ever holds,
// conflicts only with other locks (also through another handle of this
// process) and goes with the handle.
#include <windows.h>

#include "platform/platform.hpp"

namespace vz {

namespace {

HANDLE handle_of(const plat_file& f) { return reinterpret_cast<HANDLE>(f.native()); }

OVERLAPPED intent_range() {
  OVERLAPPED at{};
  at.Offset = 0xfffffffd;
  at.OffsetHigh = 0xffffffff;
  return at;
}

}  // namespace

int plat_announce_writer(const plat_file& f, bool on) {
  OVERLAPPED at = intent_range();
  if (!on) return UnlockFileEx(handle_of(f), 0, 1, 0, &at) ? 0 : -1;
  if (LockFileEx(handle_of(f), LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return lock_taken;
  return GetLastError() == ERROR_LOCK_VIOLATION ? lock_busy : -1;
}

int plat_writer_announced(const plat_file& f) {
  // Win32 cannot ask about a lock without trying one: a shared lock, given
  // back at once, fails only against a writer's.
  OVERLAPPED at = intent_range();
  if (LockFileEx(handle_of(f), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    OVERLAPPED again = intent_range();
    UnlockFileEx(handle_of(f), 0, 1, 0, &again);
    return 0;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? 1 : -1;
}

}  // namespace vz
