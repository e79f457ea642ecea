// Reports as CSV (RFC 4180: fields with commas, quotes or line breaks are
// quoted, quotes doubled), built inside one read transaction, and the rules
// that bound how many the store keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace zkq {

// The content of report "journal", "documents" or "devices"; nothing for
// any other name. A text field that a spreadsheet would take for a formula
// (starting with "=", "+", "-", "@", a tab or a carriage return) gets a
// leading "'"; numbers are written as they are.
std::optional<std::string> build_report(store& s, std::string_view name);

// Server settings: how long a report is kept (seconds) and how many
// undelivered reports one user may hold.
inline constexpr std::string_view report_lifetime_setting = "report_lifetime";
inline constexpr std::int64_t report_lifetime_default = 3600;
inline constexpr std::string_view report_limit_setting = "report_limit";
inline constexpr std::int64_t report_limit_default = 20;

struct report_rules {
  std::int64_t lifetime = report_lifetime_default;
  std::size_t limit = report_limit_default;
};
// The store's settings, or their defaults; store_error when one is damaged.
report_rules report_rules_of(store& s);

// Removes the reports older than the store's report lifetime at `now`
// (seconds since the epoch) and the partial files of runs that died;
// returns how many went.
std::size_t prune_reports(store& s, std::int64_t now);

}  // namespace zkq
