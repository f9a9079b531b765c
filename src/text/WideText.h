// Conversion between UTF-8 and the platform's wide strings.
//
// Implemented once per platform: WideText_windows.cpp uses the system's
// converters for UTF-16, WideText_posix.cpp its own UTF-32 codec. Invalid input
// becomes U+FFFD; nothing but std::bad_alloc is thrown.
#pragma once

#include <string>

namespace ovk::text {

std::string utf8FromWide(const std::wstring& wide);
std::wstring wideFromUtf8(const std::string& utf8);

} // namespace ovk::text
