// The companion's callbacks as the container layer takes them.
#pragma once

#include "container/container.hpp"
#include "vizedururid_ext.h"

namespace vz {

// A C progress callback (null: none) as a container_progress: its nonzero
// answer asks the call to stop.
inline container_progress progress_of(qvrx_progress_fn fn, void* ctx) {
  if (!fn) return {};
  return [fn, ctx](std::uint64_t done, std::uint64_t total) { return fn(ctx, done, total) == 0; };
}

}  // namespace vz
