// The library's split of Windows command lines, held against the system's
// own parsers: shell32's CommandLineToArgvW in this process, and the C
// runtime's argv parsing in a child started with the line.
#include "ArgvReport.h"
#include "SplitVectors.h"

#include "cmdline/WindowsCommandLine.h"
#include "kxtext/TextConversion.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <random>

namespace {

using ovk::cmdline::SplitRules;
using ovk::test::Argv;

Argv commandLineToArgvW(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (argv == nullptr)
    return {L"<CommandLineToArgvW failed>"};
  Argv result(argv, argv + argc);
  LocalFree(argv);
  return result;
}

Argv withProgram(const std::wstring& program, Argv arguments) {
  arguments.insert(arguments.begin(), program);
  return arguments;
}

// Texts drawn from the characters the rules care about, and a few they must
// leave alone (a non-ASCII letter, a character outside the BMP).
std::wstring randomText(std::mt19937& random, int longest) {
  static const std::wstring pieces[] = {L"a",  L" ",  L"\t",     L"\"",         L"\"",
                                        L"\\", L"\\", L"\u00E9", L"\U0001F600", L"/"};
  std::wstring text;
  for (int n = static_cast<int>(random() % (longest + 1)); n > 0; --n)
    text += pieces[random() % std::size(pieces)];
  return text;
}

TEST(CommandLineSplit, TableMatchesCommandLineToArgvW) {
  for (const auto& row : ovk::test::kSplitRows) {
    SCOPED_TRACE(Kx::ToHString(row.line));
    const std::wstring line = L"prog.exe " + row.line;
    EXPECT_EQ(commandLineToArgvW(line), withProgram(L"prog.exe", row.commandLineToArgvW));
    EXPECT_EQ(ovk::cmdline::splitCommandLine(line, SplitRules::CommandLineToArgvW),
              commandLineToArgvW(line));
  }
}

TEST(CommandLineSplit, RandomLinesMatchCommandLineToArgvW) {
  std::mt19937 random(20261223);
  for (int round = 0; round < 20000; ++round) {
    const std::wstring arguments = randomText(random, 12);
    const std::wstring line = L"prog.exe " + arguments;
    ASSERT_EQ(withProgram(L"prog.exe",
                          ovk::cmdline::splitArguments(arguments, SplitRules::CommandLineToArgvW)),
              commandLineToArgvW(line))
        << Kx::ToHString(arguments);
  }
}

TEST(CommandLineSplit, ProgramNamesMatchTheRuntimesArgv) {
  // The program name has a rule of its own (quotes toggle, no escapes),
  // which the POSIX archiver launch relies on. Only names on which Wine's
  // runtime agrees with Microsoft's documented rule: Wine 8 reads a program
  // name like any other argument, so a backslash before a quote or a doubled
  // quote inside quotes in it gives another argv[0] there.
  const std::vector<std::wstring> lines = {
      L"C:\\Tools\\7za.exe a -tzip",
      L"\"C:\\Program Files\\7-Zip\\7za.exe\" a \"b c\"",
      L"\"C:\\Program Files\\x.exe\"a b",
      L"x\"a b\"y z",
      L"7za.exe a -tzip -mx3   ",
      L"\"\" a",
      L"a\"\"b c",
      L"C:\\dir\\ a",
  };
  const auto argvs = ovk::test::argvParsedByTheRuntime(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(argvs[i].has_value());
    EXPECT_EQ(ovk::cmdline::splitCommandLine(lines[i], SplitRules::Runtime), *argvs[i])
        << Kx::ToHString(lines[i]);
  }
}

TEST(CommandLineSplit, TableMatchesTheRuntimesArgv) {
  std::vector<std::wstring> lines;
  for (const auto& row : ovk::test::kSplitRows)
    lines.push_back(L"host.exe " + row.line);
  const auto argvs = ovk::test::argvParsedByTheRuntime(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(Kx::ToHString(lines[i]));
    ASSERT_TRUE(argvs[i].has_value());
    EXPECT_EQ(*argvs[i], withProgram(L"host.exe", ovk::test::kSplitRows[i].runtime));
    EXPECT_EQ(ovk::cmdline::splitCommandLine(lines[i], SplitRules::Runtime), *argvs[i]);
  }
}

TEST(CommandLineSplit, QuotedRandomArgumentsArriveAsThemselves) {
  // What the relaunch and the recorder rely on: joinArguments quotes a
  // vector so that the child's runtime gives back exactly that vector.
  std::mt19937 random(20261224);
  std::vector<Argv> originals(40);
  std::vector<std::wstring> lines;
  for (Argv& original : originals) {
    original.resize(random() % 5);
    for (auto& argument : original)
      argument = randomText(random, 8);
    lines.push_back(L"host.exe " + ovk::cmdline::joinArguments(original));
  }
  const auto argvs = ovk::test::argvParsedByTheRuntime(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(argvs[i].has_value());
    EXPECT_EQ(*argvs[i], withProgram(L"host.exe", originals[i])) << Kx::ToHString(lines[i]);
  }
}

TEST(CommandLineSplit, RandomLinesMatchTheRuntimesArgv) {
  std::mt19937 random(20261225);
  std::vector<std::wstring> arguments(40);
  std::vector<std::wstring> lines;
  for (auto& text : arguments) {
    text = randomText(random, 12);
    lines.push_back(L"host.exe " + text);
  }
  const auto argvs = ovk::test::argvParsedByTheRuntime(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(argvs[i].has_value());
    EXPECT_EQ(
        withProgram(L"host.exe", ovk::cmdline::splitArguments(arguments[i], SplitRules::Runtime)),
        *argvs[i])
        << Kx::ToHString(arguments[i]);
  }
}

} // namespace
