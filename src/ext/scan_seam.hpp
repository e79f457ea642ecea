// Test seam of the scan's walk: lets a test act on the tree at a known
// moment, right after a folder was listed and before any folder under it
// is. It exists only in the test build (VZ_TEST_SEAMS).
#pragma once

#ifdef VZ_TEST_SEAMS
#include <functional>
#include <string>

namespace vz {

// Called with each folder's path once it was listed; empty to clear.
// Process-wide: tests set and clear it around a scan.
void scan_seam_after_listing(std::function<void(const std::string&)> act);

}  // namespace vz
#endif
