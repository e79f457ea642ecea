// The words for every number the table gives (codes.inc): what qvr shows and
// what the companion's qvrx_strerror returns, from one place.
#pragma once

#include <string_view>

#include "codes.hpp"

namespace vz {

// The export of this table name ("file_writetag", "open"), as the header
// spells it after its prefix; false for none.
bool export_named(std::string_view name, export_id& out);

// Whether e is one of the companion's (qvrx_) functions.
constexpr bool is_companion(export_id e) {
  return e == export_id::open || e == export_id::open_to_file || e == export_id::unwrap ||
         e == export_id::scan || e == export_id::check_server || e == export_id::thumbprint_time;
}

// What went wrong, for a negative result of export e: static text, never
// null. A number the table does not give e reads as undocumented (for the
// exports that pass the server's own numbers on, as the server's).
const char* words_for(export_id e, int code);

// The words of a number no table row gives.
inline constexpr const char* undocumented_words = "failed with an undocumented result";
inline constexpr const char* server_number_words =
    "the server answered this number (its own, not the library's)";

}  // namespace vz
