// The library takes paths and command lines as wide strings; the tool keeps
// them as UTF-8, the native encoding of file names here.
#pragma once

#include <string>

namespace ovk::capture {

/// UTF-8 to the platform's wide string; invalid bytes become U+FFFD.
std::wstring toWide(const std::string& text);
/// The platform's wide string to UTF-8.
std::string toUtf8(const std::wstring& text);

} // namespace ovk::capture
