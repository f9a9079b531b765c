// A path as the library's interface takes it: a wide string, converted the
// library's own way (UTF-8 on POSIX), for the tests of that interface.
#pragma once

#include <OvkPlatform/ExecutableLocation.h>

#include <filesystem>
#include <string>

namespace ovk::test {

inline std::wstring wide(const std::filesystem::path& path) {
  return OVK::OS::getFolderPath(path);
}

} // namespace ovk::test
