// Keeps C++ exceptions on this side of the C boundary: the only ones the
// library can raise come from memory running out while strings and buffers
// are built, and a host in C cannot catch them.
#pragma once

#include <exception>
#include <utility>

namespace vz {

// Codes an export returns when memory ran out: server operations answer as
// the channel does, local ones with their general failure.
inline constexpr int guard_remote = -4;
inline constexpr int guard_local = -1;

template <typename F>
int api_guard(int on_exception, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return on_exception;
  }
}

}  // namespace vz
