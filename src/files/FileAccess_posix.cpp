#include "files/FileAccess.h"

#include "io/UniqueFd.h"
#include "paths/NativePath.h"

#include <OvkPlatform/SystemHelpers.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::files {

std::int64_t fileEndPosition(const std::wstring& path) {
  const std::filesystem::path native = paths::pathFromWide(path);
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer comes; it
  // changes nothing for a regular file.
  const io::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return -1;
  // A folder opens for reading on Linux, and its end position means nothing;
  // on Windows it does not open at all.
  struct stat st {};
  off_t end = -1;
  if (::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode))
    end = ::lseek(fd.get(), 0, SEEK_END);
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

} // namespace ovk::files

std::FILE* OVK::OS::openFileForReading(const std::wstring& filePath) {
  // "e": close-on-exec, so no child the host starts later inherits the stream.
  return std::fopen(ovk::paths::pathFromWide(filePath).c_str(), "rbe");
}
