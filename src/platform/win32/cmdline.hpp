// Windows command lines. A Windows program receives one string and splits
// it itself; programs built with the usual C runtimes (and
// CommandLineToArgvW) split by the same rules, which these functions
// invert: every argument in double quotes, a quote inside escaped with a
// backslash, and backslashes doubled where they stand before a quote.
// No Windows headers: the functions are plain text work.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vz::win {

// One argument, quoted so that the split gives it back byte for byte.
std::string quote_arg(std::string_view arg);

// The whole command line: argv[0] quoted without escapes (the program name
// is split by simpler rules that know no escapes), then each argument
// quoted, separated by single spaces. Empty when argv is empty or argv[0]
// holds a double quote or is empty.
std::string command_line(std::span<const std::string> argv);

}  // namespace vz::win
