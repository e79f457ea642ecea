// The exports' numbers, read from the one table (codes.inc).
#pragma once

#include "records/status.hpp"

namespace vz {

enum class export_id {
#define VZ_EXPORT(e, remote) e,
#define VZ_CODE(e, cause, number)
#include "codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
};

// The number export e returns for cause st: 0 for status::ok. A cause the
// table has no row for is a fault of the library; it reads as the export's
// row for `refused`, its general failure (every export that can fail has
// one).
constexpr int public_code(export_id e, status st) {
  if (st == status::ok) return 0;
  int general = 0;
#define VZ_EXPORT(name, remote)
#define VZ_CODE(name, cause, number)                              \
  if (e == export_id::name && st == status::cause) return number; \
  if (e == export_id::name && status::cause == status::refused) general = number;
#include "codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
  return general;
}

// What an export's body gives: a count (or a number the server sent) on
// success, else the cause.
struct outcome {
  outcome(status s) : cause(s) {}  // NOLINT: a cause reads as an outcome
  static outcome count(int n) {
    outcome o(status::ok);
    o.value = n;
    return o;
  }
  status cause = status::ok;
  int value = 0;
};

}  // namespace vz
