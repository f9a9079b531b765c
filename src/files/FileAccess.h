// The platform's side of opening files by a wide path.
//
// One implementation per platform: the wide path as it is on Windows
// (FileAccess_windows.cpp), its UTF-8 form on POSIX (FileAccess_posix.cpp).
// The same files define OVK::OS::openFileForReading.
#pragma once

#include <cstdint>
#include <string>

namespace ovk::files {

/// The position at the end of the file `path` opened for reading, with no
/// sharing restriction: its size in bytes. -1 when it cannot be opened or
/// positioned, or names a folder.
std::int64_t fileEndPosition(const std::wstring& path);

} // namespace ovk::files
