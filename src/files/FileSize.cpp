#include <OvkPlatform/SystemHelpers.h>

#include "files/FileAccess.h"

#include <limits>

std::int32_t OVK::getFileSize(const std::wstring& filePath) {
  const std::int64_t size = ovk::files::fileEndPosition(filePath);
  // A size the 32-bit result cannot hold is no size at all to the caller; a
  // wrapped value would look like a valid, wrong one.
  if (size < 0 || size > std::numeric_limits<std::int32_t>::max())
    return -1;
  return static_cast<std::int32_t>(size);
}
