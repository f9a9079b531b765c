#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <string>

namespace {

int sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(CompareIgnoreCase, FoldsOnlyAsciiLetters) {
  struct Row {
    std::string a, b;
    int sign;
  };
  using namespace std::string_literals;
  const Row rows[] = {
      {"ABC", "abc", 0},
      {"Hello", "hELLO", 0},
      {"", "", 0},
      {"abc", "abd", -1},
      {"ABD", "abc", 1},
      // '[' sits between 'Z' and 'a': folded, "A" is "a" and sorts after it.
      {"[", "A", -1},
      {"@", "a", -1},
      // Bytes above 0x7F are not folded in the default locale.
      {"\xC4", "\xE4", -1},
      {"\xE4", "\xC4", 1},
      {"\xC4", "\xC4", 0},
      // Embedded zero bytes are ordinary bytes, not the end of the text.
      {"a\0b"s, "A\0C"s, -1},
      {"a\0B"s, "A\0b"s, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(sign(OVK::compareIgnoreCase(row.a, row.b)), row.sign)
        << '"' << row.a << "\" vs \"" << row.b << '"';
}

TEST(CompareIgnoreCase, PrefixGivesExactlyMinusOneOrOne) {
  EXPECT_EQ(OVK::compareIgnoreCase("ab", "ABC"), -1);
  EXPECT_EQ(OVK::compareIgnoreCase("abc", "AB"), 1);
  EXPECT_EQ(OVK::compareIgnoreCase("", "x"), -1);
  EXPECT_EQ(OVK::compareIgnoreCase("x", ""), 1);
}

} // namespace
