#include "process/ProcessHandleDescriptors.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovk::process {

io::UniqueFd copyDescriptor(const ProcessHandle& handle, int descriptor) {
  if (!handle.isOpen()) {
    errno = EBADF;
    return io::UniqueFd();
  }
  // glibc 2.36 has no wrapper; the kernel sets close-on-exec on the copy.
  return io::UniqueFd(static_cast<int>(
      ::syscall(SYS_pidfd_getfd, static_cast<int>(handle.native()), descriptor, 0)));
}

} // namespace ovk::process
