// The base library's text conversion, as this library relies on it.
//
// Narrow strings are UTF-8. Wide strings are UTF-16 where wchar_t has 16 bits
// (Windows) and UTF-32 where it has 32 (Linux). Neither function throws for bad
// input: an invalid sequence becomes U+FFFD. Running out of memory still
// throws std::bad_alloc.
#pragma once

#include <string>

namespace Kx {

std::string ToHString(const std::wstring& wide);
std::wstring ToIString(const std::string& narrow);

} // namespace Kx
