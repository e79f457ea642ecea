// Reports as CSV (RFC 4180: fields with commas, quotes or line breaks are
// quoted, quotes doubled), built inside one read transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace zkq {

// The content of report "journal", "documents" or "devices"; nothing for
// any other name.
std::optional<std::string> build_report(store& s, std::string_view name);

}  // namespace zkq
