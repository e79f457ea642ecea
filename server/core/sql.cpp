/*
 * Recognises the two accepted SQL texts by walking a cursor over them from left to right, and
 * returns their values as plain data. The opening characters choose the parser, which receives its
 * own copy of the cursor, already past them. Each step must match the fixed text or a value
 * exactly. The first mismatch, or anything left over at the end, yields nothing rather than a
 * partial result.
 */
#include "core/sql.hpp"

#include <charconv>

namespace zkq {

namespace {

constexpr std::string_view journal_head =
    "\t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
    "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('";
constexpr std::string_view config_delete = "delete tabqvr_config where itemname='";
constexpr std::string_view config_insert =
    "'; \t\t\t\t\t\t insert into tabqvr_config(itemname, itemvalue) \t\t\t\t\t\t values('";

class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}

  // Moves past w only on a match, so after a failure the caller can try another text at the same
  // place.
  bool lit(std::string_view w) {
    if (!s_.starts_with(w)) return false;
    s_.remove_prefix(w.size());
    return true;
  }

  // A literal's value, up to its closing single quote (left in place). The
  // client never sends quotes inside values, so none are taken.
  std::optional<std::string> quoted_value() {
    std::size_t at = s_.find('\'');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view v = s_.substr(0, at);
    if (v.find('"') != std::string_view::npos) return std::nullopt;
    s_.remove_prefix(at);
    return std::string(v);
  }

  // A decimal as printf's %d writes it: an optional minus and digits.
  std::optional<std::int32_t> int32() {
    std::size_t n = s_.starts_with('-') ? 1 : 0;
    std::size_t digits = 0;
    while (n + digits < s_.size() && s_[n + digits] >= '0' && s_[n + digits] <= '9') ++digits;
    // Ten digits are enough for any 32-bit value, but not all of them fit: 2147483648 passes here
    // and is refused by from_chars as out of range.
    if (digits == 0 || digits > 10) return std::nullopt;
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s_.data(), s_.data() + n + digits, v);
    if (ec != std::errc() || p != s_.data() + n + digits) return std::nullopt;
    s_.remove_prefix(n + digits);
    return v;
  }

  bool end() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Exactly 40 lowercase hexadecimal digits; uppercase ones are refused.
bool is_thumbprint(std::string_view t) {
  if (t.size() != 40) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<sql_request> parse_journal(cursor c) {
  journal_entry j;
  std::optional<std::int32_t> n;
  std::optional<std::string> t;
  if (!(n = c.int32())) return std::nullopt;
  j.userid = *n;
  if (!c.lit("',current,'") || !(t = c.quoted_value())) return std::nullopt;
  j.clientip = std::move(*t);
  if (!c.lit("','") || !(t = c.quoted_value())) return std::nullopt;
  j.filecode = std::move(*t);
  if (!c.lit("','") || !(n = c.int32())) return std::nullopt;
  j.copyno = *n;
  if (!c.lit("','") || !(t = c.quoted_value())) return std::nullopt;
  j.ident = std::move(*t);
  if (!c.lit("',") || !(n = c.int32())) return std::nullopt;
  j.operation = *n;
  if (!c.lit(",'") || !(t = c.quoted_value())) return std::nullopt;
  j.thumbprint = std::move(*t);
  // The closing text must also be the end of the input, so a second statement after the insert
  // refuses the whole request.
  if (!c.lit("')\"") || !c.end() || !is_thumbprint(j.thumbprint)) return std::nullopt;
  return j;
}

std::optional<sql_request> parse_config(cursor c) {
  std::vector<config_entry> items;
  // Two double quotes and nothing else are a valid batch of no items, which differs from a
  // refusal.
  if (c.lit("\"")) return c.end() ? std::optional<sql_request>(items) : std::nullopt;
  for (;;) {
    std::optional<std::string> name, again, value;
    if (!c.lit(config_delete) || !(name = c.quoted_value())) return std::nullopt;
    // The delete and the insert of a pair must name the same item.
    if (!c.lit(config_insert) || !(again = c.quoted_value()) || *again != *name) {
      return std::nullopt;
    }
    if (!c.lit("', '") || !(value = c.quoted_value()) || !c.lit("')")) return std::nullopt;
    items.push_back({std::move(*name), std::move(*value)});
    // A semicolon promises another pair, so one just before the closing double quote is refused.
    if (c.lit(";")) continue;
    if (c.lit("\"") && c.end()) return items;
    return std::nullopt;
  }
}

}  // namespace

std::optional<sql_request> parse_sql(std::string_view text) {
  cursor c(text);
  if (c.lit(journal_head)) return parse_journal(c);
  if (c.lit("\"")) return parse_config(c);
  return std::nullopt;
}

}  // namespace zkq
