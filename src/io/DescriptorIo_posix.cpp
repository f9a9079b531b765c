/*
 * Repeats write(2) and read(2) until the whole transfer is done, each call wrapped in
 * retryInterrupted so that EINTR does not end the loops.
 */
#include "io/DescriptorIo.h"

#include "io/Interrupted.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::io {

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retryInterrupted([&] { return ::write(fd, next, size); });
    if (n < 0)
      return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, std::string& text, std::size_t limit) {
  std::size_t got = 0;
  char buffer[16384];
  for (;;) {
    const ssize_t n = retryInterrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    got += static_cast<std::size_t>(n);
    // Checked before the append, so the chunk that crosses the limit is dropped whole: with a
    // limit of 20000 and reads of 16384 and 5000 bytes, 16384 are kept.
    if (got > limit) {
      errno = EFBIG;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool readSmallFile(const std::string& path, std::string& text, std::size_t limit) {
  text.clear();
  const UniqueFd fd(retryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  // The UniqueFd destructor keeps errno, so the code of a failed read outlives the close.
  return fd && readAll(fd.get(), text, limit);
}

} // namespace ovk::io
