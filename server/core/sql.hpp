// The two SQL texts the client library sends with "cmd sql": the journal
// insert and the configuration batch. They are matched word for word, tabs
// included, and their values taken out; no other SQL is understood, and no
// SQL text from a client ever reaches the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/store.hpp"

namespace zkq {

// The journal row's id and timestamp are the server's, left at 0 here.
using sql_request = std::variant<journal_entry, std::vector<config_entry>>;

// Reads the text that follows "cmd sql "; nothing when it is not exactly one
// of the two shapes.
std::optional<sql_request> parse_sql(std::string_view text);

}  // namespace zkq
