#include "process/ProcessHandle.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

// glibc 2.36's <sys/pidfd.h> has no C++ linkage guards, so go through
// syscall() directly.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
// glibc 2.36's idtype_t does not name it yet (Linux 5.4).
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ovk::os {

ProcessHandle ProcessHandle::open(std::int64_t pid) {
  if (pid <= 0)
    return ProcessHandle();
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0)
    return ProcessHandle();
  // pidfd_open sets close-on-exec itself, so no later child inherits it.
  return ProcessHandle(static_cast<std::intptr_t>(fd));
}

bool ProcessHandle::hasExited() const {
  if (!isOpen())
    return true;
  pollfd p{static_cast<int>(native_), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool ProcessHandle::waitForExit(std::chrono::steady_clock::time_point deadline) const {
  if (!isOpen())
    return true;
  pollfd p{static_cast<int>(native_), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    const int r = ::poll(&p, 1, timeout);
    if (r > 0)
      return true;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline)
      return false;
    if (r < 0 && errno != EINTR)
      return false;
  }
}

void ProcessHandle::kill() const {
  if (isOpen())
    ::syscall(SYS_pidfd_send_signal, static_cast<int>(native_), SIGKILL, nullptr, 0);
}

void ProcessHandle::reap() const {
  if (!isOpen())
    return;
  siginfo_t info{};
  // ECHILD: a host that ignores SIGCHLD has its children reaped by the system.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(native_), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
}

void ProcessHandle::close() {
  if (isOpen())
    ::close(static_cast<int>(std::exchange(native_, kInvalid)));
}

} // namespace ovk::os
