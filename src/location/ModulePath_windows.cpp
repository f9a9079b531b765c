#include "location/ModulePath.h"

#include <windows.h>

#include <vector>

namespace ovk::location {

std::wstring queryExecutablePath() {
  // GetModuleFileNameW truncates silently at the buffer's size (returning the
  // size itself), so start at MAX_PATH and grow until the path fits.
  std::vector<wchar_t> buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0)
      return {};
    if (length < size)
      return std::wstring(buffer.data(), length);
    if (buffer.size() >= 32768 * 2)
      return {};
    buffer.assign(buffer.size() * 2, L'\0');
  }
}

} // namespace ovk::location
