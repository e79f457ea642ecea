// Keeps C++ exceptions on this side of the C boundary: the only ones the
// library can raise come from memory running out while strings and buffers
// are built, and a host in C cannot catch them.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "codes.hpp"

namespace vz {

// Runs body for export e and gives its result as e's number: a status goes
// through the table, a count (or a number the server sent) as it is; memory
// running out is the table's no_memory for e.
template <typename F>
int api_guard(export_id e, F&& body) noexcept {
  try {
    using result = decltype(std::forward<F>(body)());
    if constexpr (std::is_same_v<result, status>) {
      return public_code(e, std::forward<F>(body)());
    } else if constexpr (std::is_same_v<result, outcome>) {
      outcome o = std::forward<F>(body)();
      return o.cause == status::ok ? o.value : public_code(e, o.cause);
    } else {
      return std::forward<F>(body)();
    }
  } catch (...) {
    return public_code(e, status::no_memory);
  }
}

}  // namespace vz
