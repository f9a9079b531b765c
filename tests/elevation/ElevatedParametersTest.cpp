/*
 * Pins how an argument vector becomes the single parameter string of an elevated relaunch: argv[0]
 * is left out, later arguments are quoted where splitting needs it, and "/Start" closes the text.
 * Exact rows fix the wording, then a seeded random round trip splits the text again under two rule
 * sets and compares it with the input. Invalid vectors must make the text builder throw and the
 * launcher return false.
 */
#include "elevation/ElevatedParameters.h"
#include "cmdline/WindowsCommandLine.h"
#include "kxtext/TextConversion.h"

#include <OvkPlatform/Elevation.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ovk::elevation::elevatedParameterText;

std::wstring textFor(const std::vector<const char*>& argv) {
  return elevatedParameterText(static_cast<int>(argv.size()), argv.data());
}

// A count of 1 or less leaves nothing after the program name, so the pointer may be null; -3 is
// handled like 0.
TEST(ElevatedParameters, ShortVectorsAreNotRead) {
  EXPECT_EQ(elevatedParameterText(0, nullptr), L"/Start");
  EXPECT_EQ(elevatedParameterText(1, nullptr), L"/Start");
  EXPECT_EQ(elevatedParameterText(-3, nullptr), L"/Start");
  const char* const onlyProgram[] = {"agent", nullptr};
  EXPECT_EQ(elevatedParameterText(1, onlyProgram), L"/Start");
}

TEST(ElevatedParameters, EachArgumentQuotedOnlyWhereItMustBe) {
  struct Row {
    std::vector<const char*> argv;
    std::wstring text;
  };
  const Row rows[] = {
      {{"agent", "-a", "b"}, L"-a b /Start"},
      {{"agent", "", ""}, L"\"\" \"\" /Start"},
      {{"agent", "C:\\My Folder"}, L"\"C:\\My Folder\" /Start"},
      {{"agent", "C:\\Out\\"}, L"C:\\Out\\ /Start"},
      {{"agent", "a b\\"}, L"\"a b\\\\\" /Start"},
      {{"agent", "say \"hi\""}, L"\"say \\\"hi\\\"\" /Start"},
      {{"agent", "x\" /Evil \"y"}, L"\"x\\\" /Evil \\\"y\" /Start"},
      {{"agent", "tab\there"}, L"\"tab\there\" /Start"},
      {{"agent", "\xC3\xBCn\xC3\xAF", "/Start"}, L"\u00FCn\u00EF /Start /Start"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(textFor(row.argv), row.text) << Kx::ToHString(row.text);
}

// Quoting, then splitting by either set of Windows rules (the C runtime's, or
// CommandLineToArgvW's that a Qt host uses), gives back the arguments and
// "/Start" after them, whatever they hold.
TEST(ElevatedParameters, SplitGivesBackEveryArgumentThenStart) {
  // The last three are whole UTF-8 sequences of two, three and four bytes, so no mix of pieces
  // yields invalid text.
  const char* const pieces[] = {" ",
                                "\t",
                                "\"",
                                "\\",
                                "a",
                                "Z",
                                "/",
                                "-",
                                "=",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80"};
  // The fixed seed makes a reported round repeatable with the same standard library. Both ranges
  // below start at 0, so empty vectors and empty arguments occur too.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> argumentCount(0, 6);
  std::uniform_int_distribution<int> length(0, 8);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> arguments(static_cast<std::size_t>(argumentCount(random)));
    for (std::string& argument : arguments)
      for (int n = length(random); n > 0; --n)
        argument += pieces[piece(random)];
    std::vector<const char*> argv{"agent"};
    std::vector<std::wstring> expected;
    for (const std::string& argument : arguments) {
      argv.push_back(argument.c_str());
      expected.push_back(Kx::ToIString(argument));
    }
    expected.push_back(L"/Start");
    const std::wstring text = textFor(argv);
    for (auto rules :
         {ovk::cmdline::SplitRules::Runtime, ovk::cmdline::SplitRules::CommandLineToArgvW})
      ASSERT_EQ(ovk::cmdline::splitArguments(text, rules), expected)
          << "round " << round << ": " << Kx::ToHString(text);
  }
}

TEST(ElevatedParameters, NullEntryIsRefusedAndNothingLaunches) {
  const char* const argv[] = {"agent", nullptr, "b"};
  // Count 3 takes in the null at index 1. A null vector is an error with count 2, unlike count 1,
  // because an argument is promised.
  EXPECT_THROW(elevatedParameterText(3, argv), std::invalid_argument);
  EXPECT_THROW(elevatedParameterText(2, nullptr), std::invalid_argument);
  EXPECT_FALSE(OVK::OS::LaunchElevatedAgentProcessAndStart(3, argv));
  EXPECT_FALSE(OVK::OS::LaunchElevatedAgentProcessAndStart(2, nullptr));
}

} // namespace
