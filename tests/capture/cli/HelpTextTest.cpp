/*
 * Pins the exact text of the help layout, line breaks included.
 */
#include "cli/HelpText.h"

#include <gtest/gtest.h>

using ovk::capture::helpList;
using ovk::capture::wrapText;

TEST(HelpText, WrapsAtBlanksWithinTheWidth) {
  // The width includes the indent: "  one two" fills exactly 9 columns.
  const struct {
    const char* text;
    std::size_t indent, width;
    const char* lines;
  } cases[] = {
      {"one two three", 0, 7, "one two\nthree\n"},
      {"one two three", 2, 9, "  one two\n  three\n"},
      {"  one   two  ", 0, 80, "one two\n"},
      {"a unbreakable-word b", 0, 6, "a\nunbreakable-word\nb\n"},
      {"keep \"CPU GPU\" whole", 0, 9, "keep\n\"CPU GPU\"\nwhole\n"},
      {"", 4, 10, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wrapText(c.text, c.indent, c.width), c.lines) << c.text;
}

TEST(HelpText, ListsTextsInOneColumnAndALongTermAboveItsText) {
  // Texts start at column 8 and lines end by column 20: "  -a    first item's" fills all 20, so
  // "text" wraps to column 8.
  EXPECT_EQ(
      helpList({{"-a", "first item's text"}, {"--bee", ""}, {"--far-too-long", "text"}}, 8, 20),
      "  -a    first item's\n"
      "        text\n"
      "  --bee\n"
      "  --far-too-long\n"
      "        text\n");
}
