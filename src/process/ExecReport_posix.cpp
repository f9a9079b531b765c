#include "process/ExecReport.h"

#include "io/Interrupted.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::process {
namespace {

// A close-on-exec copy of `fd` numbered `lowestFd` or higher, in place of it.
int raise(io::UniqueFd& fd, int lowestFd) {
  if (fd.get() >= lowestFd)
    return 0;
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowestFd);
  if (copy < 0)
    return errno;
  fd.reset(copy);
  return 0;
}

} // namespace

int ExecReport::open(int lowestFd) {
  if (!io::makePipe(read_, write_))
    return errno;
  if (const int error = raise(read_, lowestFd))
    return error;
  return raise(write_, lowestFd);
}

void ExecReport::closeWriteEnd() {
  write_.reset();
}

int ExecReport::wait() {
  int error = 0;
  const ssize_t got =
      io::retryInterrupted([&] { return ::read(read_.get(), &error, sizeof error); });
  const int readError = errno;
  read_.reset();
  if (got < 0)
    return readError;
  if (got == 0)
    return 0;
  // A short report still means the child did not get to its exec.
  return got == static_cast<ssize_t>(sizeof error) && error != 0 ? error : EIO;
}

void ExecReport::fail(int error) const {
  ssize_t ignored = ::write(write_.get(), &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

} // namespace ovk::process
