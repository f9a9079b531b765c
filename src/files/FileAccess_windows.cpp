#include "files/FileAccess.h"

#include <OvkPlatform/SystemHelpers.h>

#include <windows.h>

#include <cstdio>

namespace ovk::files {

std::int64_t fileEndPosition(const std::wstring& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open, and a device
  // that opens has no size to report.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return -1;
  LARGE_INTEGER size{};
  const BOOL known = GetFileSizeEx(file, &size);
  CloseHandle(file);
  return known ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

} // namespace ovk::files

std::FILE* OVK::OS::openFileForReading(const std::wstring& filePath) {
  return _wfopen(filePath.c_str(), L"rb");
}
