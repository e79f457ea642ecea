// The one form of report names both backends give out and accept: a name
// that a client or an administrator made up never matches it.
#include <charconv>

#include "common/random.hpp"
#include "store/store.hpp"

namespace zkq {

namespace {

constexpr std::string_view unique_alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t unique_length = 20;
constexpr std::size_t stem_max = 32;

bool stem_ok(std::string_view stem) {
  if (stem.empty() || stem.size() > stem_max) return false;
  for (char c : stem) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

std::string new_report_name(std::string_view stem, std::int32_t owner) {
  if (!stem_ok(stem)) throw store_error("bad report name");
  return std::string(stem) + "-" + std::to_string(owner) + "-" +
         random_text(unique_length, unique_alphabet) + ".csv";
}

std::optional<std::int32_t> report_name_owner(std::string_view name) {
  constexpr std::string_view suffix = ".csv";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (name.size() < unique_length + 1 || name[name.size() - unique_length - 1] != '-') {
    return std::nullopt;
  }
  std::string_view unique = name.substr(name.size() - unique_length);
  if (unique.find_first_not_of(unique_alphabet) != std::string_view::npos) return std::nullopt;
  name.remove_suffix(unique_length + 1);
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !stem_ok(name.substr(0, dash))) return std::nullopt;
  std::string_view number = name.substr(dash + 1);
  std::int32_t owner = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), owner);
  // Only the spelling std::to_string gives: no "+", no leading zeros.
  if (ec != std::errc() || end != number.data() + number.size() ||
      number != std::to_string(owner)) {
    return std::nullopt;
  }
  return owner;
}

}  // namespace zkq
