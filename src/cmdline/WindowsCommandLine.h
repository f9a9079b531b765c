// The Windows command-line rules, as pure functions of text.
//
// Windows hands a program one command-line string; the program's C runtime
// splits it into argv. These functions reproduce that split on every platform
// (so a native argument string means the same thing on Linux) and its exact
// inverse, the quoting that makes any argument arrive as itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovk::cmdline {

enum class SplitRules {
  /// The Microsoft C runtime's argv parsing. Inside a quoted part a doubled
  /// quote gives one literal quote and the part goes on.
  Runtime,
  /// shell32's CommandLineToArgvW: a doubled quote inside a quoted part gives
  /// one literal quote and ends the part.
  CommandLineToArgvW,
};

/// Splits argument text (what follows the program name): blanks and tabs
/// separate; double quotes group; 2n backslashes before a quote give n and the
/// quote is special, 2n+1 give n and a literal quote; other backslashes are
/// literal.
std::vector<std::wstring> splitArguments(std::wstring_view text,
                                         SplitRules rules = SplitRules::Runtime);

/// Splits a whole command line: the program name first, by the runtime's rule
/// for it (up to the first blank or tab outside quotes; quotes toggle and are
/// dropped; no backslash escapes), then the arguments. An empty or all-blank
/// line gives an empty vector.
std::vector<std::wstring> splitCommandLine(std::wstring_view line,
                                           SplitRules rules = SplitRules::Runtime);

/// Quotes one argument so that splitArguments gives it back unchanged. Text
/// without blank, tab or double quote is returned as it is; the empty
/// argument becomes "".
std::wstring quoteArgument(std::wstring_view argument);

/// quoteArgument of each argument, separated by single blanks.
std::wstring joinArguments(const std::vector<std::wstring>& arguments);

} // namespace ovk::cmdline
