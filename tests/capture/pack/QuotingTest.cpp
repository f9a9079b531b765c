/*
 * Checks the quoting of one argument from both ends: a few exact texts, then round trips in which
 * the library's splitter has to give back what went in. The expected result of a round trip is the
 * argument itself, so those cases need no hand-written quoted form.
 */
#include "cmdline/WindowsCommandLine.h"

#include <OvkPlatform/ProfileCommand.h>

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

#include <random>

using ovk::cmdline::quoteArgument;

namespace {

// What the library makes of a command-line text on this platform: the split
// that every recorder and archiver launch goes through.
std::vector<std::wstring> splitByTheLibrary(const std::wstring& text) {
  QProcess process;
  OVK::OS::setArgumentsForQProcess(&process, text);
  std::vector<std::wstring> items;
  for (const QString& item : process.arguments())
    items.push_back(item.toStdWString());
  return items;
}

} // namespace

TEST(CommandLineQuoting, PlainNamesStayAsTheyAre) {
  EXPECT_EQ(quoteArgument(L"/tmp/out/r.zip"), L"/tmp/out/r.zip");
  EXPECT_EQ(quoteArgument(L"C:\\dir\\"), L"C:\\dir\\");
  EXPECT_EQ(quoteArgument(L""), L"\"\"");
  EXPECT_EQ(quoteArgument(L"a b"), L"\"a b\"");
  // The argument ends in one backslash. It is doubled inside the quotes, since a lone one before
  // the closing quote would escape that quote.
  EXPECT_EQ(quoteArgument(L"dir \\"), L"\"dir \\\\\"");
}

TEST(CommandLineQuoting, EveryArgumentComesBackThroughTheLibrarysSplit) {
  const std::vector<std::wstring> table = {
      L"/home/me/My Captures/ovk-capture-1",
      L"tab\there",
      L"trailing backslash \\",
      L"two \\\\",
      L"quote\"inside",
      L"\\\"",
      L"\" leading quote",
      L"caf\u00e9 \u6e2c \U0001F600",
  };
  for (const auto& argument : table) {
    // Neighbours on both sides show up an argument that spills over or swallows the next one.
    const std::wstring line = L"a -tzip " + quoteArgument(argument) + L" last";
    EXPECT_EQ(splitByTheLibrary(line),
              (std::vector<std::wstring>{L"a", L"-tzip", argument, L"last"}))
        << QString::fromStdWString(argument).toStdString();
  }

  // And any mix of blanks, tabs, quotes and backslashes.
  std::mt19937 random(20261222);
  const wchar_t alphabet[] = L" \t\"\\ab/";
  for (int round = 0; round < 2000; ++round) {
    std::wstring argument;
    // Lengths run from 0 to 11; the empty argument has to come back as one empty item.
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i)
      argument.push_back(alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)]);
    ASSERT_EQ(splitByTheLibrary(quoteArgument(argument)), (std::vector<std::wstring>{argument}))
        << QString::fromStdWString(argument).toStdString();
  }
}
