// The POSIX side converts with the library's own codec, which replaces each
// maximal invalid subpart with exactly one U+FFFD, as Unicode recommends.
#include "kxtext/TextConversion.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConversion, OneReplacementPerMaximalInvalidSubpart) {
  const std::pair<std::string, std::wstring> rows[] = {
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},           // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
      {"\xF0\x9F\x98z", L"\uFFFDz"},                     // a truncated four-byte form
  };
  for (const auto& [utf8, wide] : rows)
    EXPECT_EQ(Kx::ToIString(utf8), wide);
}

} // namespace
