// The text rules the tools share: a name set apart in a message, a field of
// another program's output without the blanks around it, and a name someone
// else chose made fit for a terminal.
#include "text/Printable.h"
#include "text/Quoted.h"
#include "text/Trimmed.h"

#include <gtest/gtest.h>

namespace {

TEST(Trimmed, TakesBlanksFromBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r ", ""},
      {"plain", "plain"},
      {"  two words\t", "two words"},
      {"\tlast\r", "last"},
      {"\r\n x", "\n x"}, // a line feed is not a blank here: the caller splits lines
      {"a \t b", "a \t b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovk::text::trimmed(c.text), c.trimmed) << "[" << c.text << "]";
}

TEST(SingleQuoted, SetsTheNameApartAsItIs) {
  EXPECT_EQ(ovk::text::singleQuoted("/tmp/out"), "'/tmp/out'");
  EXPECT_EQ(ovk::text::singleQuoted(""), "''");
  EXPECT_EQ(ovk::text::singleQuoted("it's"), "'it's'");
}

TEST(Printable, ShowsControlCharactersAsQuestionMarksAndKeepsTheRest) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"", ""},
      {"/usr/bin/make", "/usr/bin/make"},
      {"/tmp/\x1b]0;owned\x07x", "/tmp/?]0;owned?x"}, // a terminal's title escape
      {"two\nlines\r", "two?lines?"},
      {"del\x7f", "del?"},
      {"caf\xc3\xa9 bin", "caf\xc3\xa9 bin"}, // UTF-8 stays
      {std::string_view("nul\0in", 6), "nul?in"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovk::text::printable(c.text), c.shown);
}

} // namespace
