// The fault seam's countdowns; compiled into the test build only.
#include "platform/fault.hpp"

#include <atomic>

namespace vz {

namespace {
// Countdown per fault kind: when a countdown reaches zero, that call fails.
std::atomic<int> fault_countdown[plat_fault_kinds];
}  // namespace

bool plat_fault_hit(plat_fault kind) {
  auto& c = fault_countdown[static_cast<int>(kind)];
  int v = c.load(std::memory_order_relaxed);
  while (v > 0) {
    if (c.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return v == 1;
  }
  return false;
}

void plat_fault_set(plat_fault kind, int nth) {
  fault_countdown[static_cast<int>(kind)].store(nth, std::memory_order_relaxed);
}

void plat_fault_clear() {
  for (auto& c : fault_countdown) c.store(0, std::memory_order_relaxed);
}

}  // namespace vz
