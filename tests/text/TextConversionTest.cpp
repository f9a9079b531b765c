#include "kxtext/TextConversion.h"

#include <gtest/gtest.h>

namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

// The wide forms are spelled with \u escapes so they mean the same code
// points whether wchar_t holds UTF-16 or UTF-32.
const RoundTrip kRoundTrips[] = {
    {"empty", "", L""},
    {"ascii", "-start CPU \"C:\\x\"", L"-start CPU \"C:\\x\""},
    {"accented", "caf\xC3\xA9 \xC3\x85", L"caf\u00E9 \u00C5"},
    {"cjk", "\xE8\xA8\x98\xE9\x8C\xB2", L"\u8A18\u9332"},
    {"non_bmp", "\xF0\x9F\x98\x80x", L"\U0001F600x"},
    {"embedded_null", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

TEST(TextConversion, RoundTripsBothWays) {
  for (const auto& row : kRoundTrips) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Kx::ToIString(row.utf8), row.wide);
    EXPECT_EQ(Kx::ToHString(row.wide), row.utf8);
    EXPECT_EQ(Kx::ToHString(Kx::ToIString(row.utf8)), row.utf8);
  }
}

TEST(TextConversion, InvalidUtf8BecomesReplacementCharacters) {
  // How many U+FFFD a malformed sequence gives is the converter's choice where
  // the system converts (Windows; Wine's converter gives fewer than one per
  // maximal invalid subpart in the rows marked so; the POSIX codec's own
  // count is checked beside it). What the library relies on holds for all:
  // nothing but U+FFFD takes the bad bytes' place, and the text around them
  // survives.
  struct Row {
    const char* name;
    std::string utf8;
    std::wstring wide;
    bool countIsTheConvertersChoice;
  };
  const Row rows[] = {
      {"lone continuation", "a\x80z", L"a\uFFFDz", false},
      {"truncated sequence then ascii", "\xE8\xA8z", L"\uFFFDz", false},
      {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", true},
      {"invalid lead", "\xFF", L"\uFFFD", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring wide = Kx::ToIString("<" + row.utf8 + ">");
    if (!row.countIsTheConvertersChoice) {
      EXPECT_EQ(wide, L"<" + row.wide + L">");
      continue;
    }
    ASSERT_GE(wide.size(), 3u);
    EXPECT_EQ(wide.front(), L'<');
    EXPECT_EQ(wide.back(), L'>');
    EXPECT_EQ(wide.find_first_not_of(L'\uFFFD', 1), wide.size() - 1);
    EXPECT_LE(wide.size() - 2, row.wide.size());
  }
}

TEST(TextConversion, UnpairedSurrogateBecomesReplacementCharacter) {
  std::wstring wide = L"a";
  wide.push_back(static_cast<wchar_t>(0xD800));
  wide += L"b";
  EXPECT_EQ(Kx::ToHString(wide), "a\xEF\xBF\xBD"
                                 "b");
}

} // namespace
