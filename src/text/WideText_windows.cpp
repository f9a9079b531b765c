// UTF-8 <-> UTF-16 through the system's converters.
//
// Without MB_ERR_INVALID_CHARS and WC_ERR_INVALID_CHARS both calls replace
// invalid input (bad UTF-8, lone surrogates) with U+FFFD instead of failing.
#include "text/WideText.h"

#include <windows.h>

#include <climits>
#include <new>

namespace ovk::text {

std::string utf8FromWide(const std::wstring& wide) {
  if (wide.empty())
    return {};
  if (wide.size() > static_cast<std::size_t>(INT_MAX))
    throw std::bad_alloc();
  const int inLength = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLength, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), inLength, out.data(), length, nullptr, nullptr);
  return out;
}

std::wstring wideFromUtf8(const std::string& utf8) {
  if (utf8.empty())
    return {};
  if (utf8.size() > static_cast<std::size_t>(INT_MAX))
    throw std::bad_alloc();
  const int inLength = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inLength, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inLength, out.data(), length);
  return out;
}

} // namespace ovk::text
