#include "process/ExecReport.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace ovk::os {
namespace {

void closeFd(int& fd) {
  // Retrying close after EINTR could close a descriptor another thread has
  // just been given; Linux releases it either way.
  if (fd >= 0)
    ::close(std::exchange(fd, -1));
}

// A close-on-exec copy of `fd` numbered `lowestFd` or higher, in place of it.
int raise(int& fd, int lowestFd) {
  if (fd >= lowestFd)
    return 0;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowestFd);
  if (copy < 0)
    return errno;
  ::close(fd);
  fd = copy;
  return 0;
}

} // namespace

ExecReport::~ExecReport() {
  closeFd(read_);
  closeFd(write_);
}

int ExecReport::open(int lowestFd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return errno;
  read_ = ends[0];
  write_ = ends[1];
  if (const int error = raise(read_, lowestFd))
    return error;
  return raise(write_, lowestFd);
}

void ExecReport::closeWriteEnd() {
  closeFd(write_);
}

int ExecReport::wait() {
  int error = 0;
  ssize_t got;
  do {
    got = ::read(read_, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  closeFd(read_);
  if (got < 0)
    return errno;
  if (got == 0)
    return 0;
  // A short report still means the child did not get to its exec.
  return got == static_cast<ssize_t>(sizeof error) && error != 0 ? error : EIO;
}

void ExecReport::fail(int error) const {
  ssize_t ignored = ::write(write_, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

} // namespace ovk::os
