/*
 * Closes descriptors and makes pipes with the POSIX calls.
 */
#include "io/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::io {

void closeDescriptor(int fd) noexcept {
  if (fd < 0)
    return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

bool UniqueFd::close() noexcept {
  // Given up before the close, so the destructor cannot close the same number again, even after an
  // error.
  const int fd = release();
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return ::close(fd) == 0;
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) noexcept {
  int ends[2];
  // The flag is set as the ends are created, so a fork and exec in another thread cannot inherit
  // them.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    readEnd.reset();
    writeEnd.reset();
    return false;
  }
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return true;
}

} // namespace ovk::io
