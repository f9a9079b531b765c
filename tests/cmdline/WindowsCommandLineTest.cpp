/*
 * Checks the splitting, quoting and joining of Windows command lines. Splitting is compared with a
 * shared table that gives the expected arguments of each line under two rule sets, while
 * splitCommandLine() is tried on whole lines whose first item, the program name, follows rules of
 * its own. Quoting is checked on fixed pairs, then by a round trip: what joinArguments() builds
 * must split back into the same vector.
 */
#include "SplitVectors.h"

#include "cmdline/WindowsCommandLine.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using ovk::cmdline::SplitRules;
using ovk::test::kSplitRows;
using Args = std::vector<std::wstring>;

std::string narrow(const std::wstring& w) {
  // Each wide character is cut down to one char, so text beyond ASCII is garbled; that is enough
  // for failure messages.
  return std::string(w.begin(), w.end());
}

TEST(WindowsCommandLine, SplitMatchesReferenceVectors) {
  for (const auto& row : kSplitRows) {
    SCOPED_TRACE(narrow(row.line));
    EXPECT_EQ(ovk::cmdline::splitArguments(row.line, SplitRules::Runtime), row.runtime);
    EXPECT_EQ(ovk::cmdline::splitArguments(row.line, SplitRules::CommandLineToArgvW),
              row.commandLineToArgvW);
  }
}

TEST(WindowsCommandLine, ProgramNameHasNoEscapes) {
  EXPECT_EQ(ovk::cmdline::splitCommandLine(L"C:\\Tools\\7za.exe a -tzip"),
            (Args{L"C:\\Tools\\7za.exe", L"a", L"-tzip"}));
  // The backslash before the second quote stays literal and the quote still closes, so the blank
  // after it ends the name. Were it an escape, " a" would become part of the name.
  EXPECT_EQ(ovk::cmdline::splitCommandLine(L"\"C:\\Program Files\\x\\\" a"),
            (Args{L"C:\\Program Files\\x\\", L"a"}));
  EXPECT_EQ(ovk::cmdline::splitCommandLine(L"7za.exe a -tzip -mx3   "),
            (Args{L"7za.exe", L"a", L"-tzip", L"-mx3"}));
  EXPECT_EQ(ovk::cmdline::splitCommandLine(L"\"C:\\Program Files\\7-Zip\\\"7za.exe a -tzip"),
            (Args{L"C:\\Program Files\\7-Zip\\7za.exe", L"a", L"-tzip"}));
  EXPECT_EQ(ovk::cmdline::splitCommandLine(L"\"a b\"c d"), (Args{L"a bc", L"d"}));
  EXPECT_EQ(ovk::cmdline::splitCommandLine(L"  \t "), Args{});
}

TEST(WindowsCommandLine, QuoteLeavesPlainArgumentsAlone) {
  const std::pair<std::wstring, std::wstring> rows[] = {
      {L"-a", L"-a"},
      {L"/Start", L"/Start"},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"C:\\My Folder\\", L"\"C:\\My Folder\\\\\""},
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
  };
  for (const auto& [argument, quoted] : rows) {
    SCOPED_TRACE(narrow(argument));
    EXPECT_EQ(ovk::cmdline::quoteArgument(argument), quoted);
  }
  EXPECT_EQ(ovk::cmdline::joinArguments({L"-a", L"b", L"/Start"}), L"-a b /Start");
  EXPECT_EQ(ovk::cmdline::joinArguments({L"", L""}), L"\"\" \"\"");
}

TEST(WindowsCommandLine, QuoteThenSplitGivesTheOriginalVector) {
  // Arguments drawn from the characters that matter to the rules.
  const wchar_t alphabet[] = {L'a', L' ', L'\t', L'"', L'\\', L'\\', L'\u00E9', L'/'};
  std::mt19937 random(20261222);
  for (int round = 0; round < 5000; ++round) {
    // Zero to four arguments of zero to seven characters, so the empty vector and empty arguments
    // take part too.
    Args original(random() % 5);
    for (auto& argument : original) {
      const int length = static_cast<int>(random() % 8);
      for (int i = 0; i < length; ++i)
        argument.push_back(alphabet[random() % (sizeof alphabet / sizeof alphabet[0])]);
    }
    const std::wstring line = ovk::cmdline::joinArguments(original);
    ASSERT_EQ(ovk::cmdline::splitArguments(line), original) << narrow(line);
  }
}

} // namespace
