/*
 * Splits command-line text into arguments in one left-to-right pass, and quotes arguments so that
 * the split gives them back. splitCommandLine reads the program name under its own quote rule,
 * then passes the remainder to splitArguments. joinArguments runs quoteArgument on each element
 * and adds the separators. No state is kept between calls.
 */
#include "cmdline/WindowsCommandLine.h"

namespace ovk::cmdline {
namespace {

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

} // namespace

std::vector<std::wstring> splitArguments(std::wstring_view text, SplitRules rules) {
  std::vector<std::wstring> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    while (i < n && isBlank(text[i]))
      ++i;
    if (i == n)
      return out;
    std::wstring arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(text[i]))) {
      if (text[i] == L'\\') {
        std::size_t count = 0;
        while (i < n && text[i] == L'\\') {
          ++count;
          ++i;
        }
        // Three backslashes before a quote give one backslash and a literal quote; four give two,
        // and the quote then toggles grouping.
        if (i < n && text[i] == L'"') {
          arg.append(count / 2, L'\\');
          if (count % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
          // An even count leaves the quote to be read as special below.
        } else {
          arg.append(count, L'\\');
        }
        continue;
      }
      if (text[i] == L'"') {
        // For "a""b c" the Runtime rule yields the single argument a"b c, while CommandLineToArgvW
        // yields a"b and then c.
        if (quoted && i + 1 < n && text[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
          if (rules == SplitRules::CommandLineToArgvW)
            quoted = false;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(text[i]);
      ++i;
    }
    // Pushed even when empty, so "" counts as an argument; an unclosed quote runs to the end of
    // the text.
    out.push_back(std::move(arg));
  }
}

std::vector<std::wstring> splitCommandLine(std::wstring_view line, SplitRules rules) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && isBlank(line[i]))
    ++i;
  if (i == n)
    return {};
  // Quotes toggle and are dropped; backslashes are never escapes here, so
  // "C:\Program Files\7-Zip\"7za.exe names C:\Program Files\7-Zip\7za.exe.
  std::wstring program;
  bool quoted = false;
  for (; i < n && (quoted || !isBlank(line[i])); ++i) {
    if (line[i] == L'"')
      quoted = !quoted;
    else
      program.push_back(line[i]);
  }
  std::vector<std::wstring> out{std::move(program)};
  for (auto& arg : splitArguments(line.substr(i), rules))
    out.push_back(std::move(arg));
  return out;
}

std::wstring quoteArgument(std::wstring_view argument) {
  // An empty argument must be quoted, or the split would lose it.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring out(1, L'"');
  std::size_t backslashes = 0;
  // Backslashes are held back until the next character shows whether they need doubling.
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Every backslash before a quote is doubled, and one more escapes it.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring joinArguments(const std::vector<std::wstring>& arguments) {
  std::wstring out;
  for (const auto& arg : arguments) {
    // Compares addresses, not text, so an argument equal to the first still gets its separator.
    if (&arg != &arguments.front())
      out.push_back(L' ');
    out += quoteArgument(arg);
  }
  return out;
}

} // namespace ovk::cmdline
