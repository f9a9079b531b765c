// The Windows side: wide strings are UTF-16 and the system converts.
#include "kxtext/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The encoder and the surrogate literals below put one UTF-16 code unit in each wchar_t, so a
// wider type must stop the build.
static_assert(sizeof(wchar_t) == 2, "wide strings are UTF-16 on Windows");

// Picks the shortest form by range and checks nothing else: the caller leaves out surrogates and
// values above 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: the top four bits, then six and six.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendUtf16(std::wstring& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<wchar_t>(cp);
  } else {
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
}

TEST(TextConversion, EveryScalarValueBothWays) {
  // All of Unicode in one string each way, against encoders written here.
  std::string utf8;
  std::wstring utf16;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are no scalar values; converted, they would come back as U+FFFD and break the
    // comparison.
    if (cp >= 0xD800 && cp <= 0xDFFF)
      continue;
    appendUtf8(utf8, cp);
    appendUtf16(utf16, cp);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing strings of over a million
  // characters.
  EXPECT_TRUE(Kx::ToIString(utf8) == utf16);
  EXPECT_TRUE(Kx::ToHString(utf16) == utf8);
}

TEST(TextConversion, CharactersBeyondTheBmpAreSurrogatePairs) {
  EXPECT_EQ(Kx::ToIString("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
  // U+10FFFF, the last code point, takes the highest value of both halves.
  EXPECT_EQ(Kx::ToHString(std::wstring(L"\xDBFF\xDFFF")), "\xF4\x8F\xBF\xBF");
}

TEST(TextConversion, LoneSurrogatesBecomeReplacementCharacters) {
  // In the last row the first high surrogate is replaced alone, without swallowing the second,
  // which still pairs into U+10000.
  const std::pair<std::wstring, std::string> rows[] = {
      {std::wstring(L"a\xDC00z"), "a\xEF\xBF\xBDz"},                         // low alone
      {std::wstring(L"a\xD800"), "a\xEF\xBF\xBD"},                           // high at the end
      {std::wstring(L"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD"},           // reversed pair
      {std::wstring(L"\xD800\xD800\xDC00"), "\xEF\xBF\xBD\xF0\x90\x80\x80"}, // then a pair
  };
  for (const auto& [wide, utf8] : rows)
    EXPECT_EQ(Kx::ToHString(wide), utf8);
}

} // namespace
