// The two text rules the tools share: a name set apart in a message, and a
// field of another program's output without the blanks around it.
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

} // namespace
