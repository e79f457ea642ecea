// The two SQL texts the client library sends with "cmd sql": the journal
// insert and the configuration batch. They are matched word for word, tabs
// included, and their values taken out; no other SQL is understood, and no
// SQL text from a client ever reaches the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zkq {

struct journal_insert {
  std::int32_t userid = 0;
  std::string clientip;
  std::string filecode;
  std::int32_t copyno = 0;
  std::string ident;
  std::int32_t operation = 0;
  std::string thumbprint;
};

struct config_put {
  std::string name;
  std::string value;
};

using sql_request = std::variant<journal_insert, std::vector<config_put>>;

// Reads the text that follows "cmd sql "; nothing when it is not exactly one
// of the two shapes.
std::optional<sql_request> parse_sql(std::string_view text);

}  // namespace zkq
