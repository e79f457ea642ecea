// Whether a --store value names a database. Here, not beside libpq: the
// program asks it of every store before it knows whether to load the
// PostgreSQL store at all.
#include <string>

#include "store/postgres/pg_store.hpp"

namespace zkq::pg_store {

bool names_database(const std::string& s) {
  // A URI: a scheme ("postgresql://"; any other is refused later, not made
  // a folder).
  std::size_t i = 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (i < s.size() && letter(s[i])) {
    while (i < s.size() &&
           (letter(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    if (s.compare(i, 3, "://") == 0) return true;
  }
  // Keyword form: the first word, after white space, is a keyword and "=".
  i = s.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string::npos || !(letter(s[i]) || s[i] == '_')) return false;
  while (i < s.size() && (letter(s[i]) || digit(s[i]) || s[i] == '_')) ++i;
  i = s.find_first_not_of(" \t\n\r\f\v", i);
  return i != std::string::npos && s[i] == '=';
}

}  // namespace zkq::pg_store
