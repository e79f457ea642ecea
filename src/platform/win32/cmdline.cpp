#include "cmdline.hpp"

namespace vz::win {

std::string quote_arg(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes and an escaped quote: n backslashes, then a quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');  // not before a quote: taken literally
    }
    out += c;
    backslashes = 0;
  }
  // The closing quote follows: backslashes before it are doubled.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string command_line(std::span<const std::string> argv) {
  if (argv.empty() || argv[0].empty() || argv[0].find('"') != std::string::npos) return {};
  std::string line = "\"" + argv[0] + "\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    line += quote_arg(argv[i]);
  }
  return line;
}

}  // namespace vz::win
