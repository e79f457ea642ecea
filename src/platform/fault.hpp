// Fault seam of the platform layer: lets tests make the Nth write, flush,
// reservation, process exit watch (as on a kernel without one) or MD5 step
// of the container's digest (digest) fail. It exists only in the test
// build (VZ_TEST_SEAMS, set on the *_seams targets the tests link); in the
// shipped library plat_fault_hit is a constant false and the calls below do
// not exist.
#pragma once

namespace vz {

enum class plat_fault { write, sync, reserve, exit_watch, digest };
inline constexpr int plat_fault_kinds = 5;

#ifdef VZ_TEST_SEAMS
// Makes the Nth call (1-based, counted from this call) of one kind fail.
// 0 disables. Counting is process-wide; tests set and clear it around a call.
void plat_fault_set(plat_fault kind, int nth);
void plat_fault_clear();
// Backends ask this at the top of each call of that kind.
bool plat_fault_hit(plat_fault kind);
#else
constexpr bool plat_fault_hit(plat_fault) { return false; }
#endif

}  // namespace vz
