#include "process/ProcessHandle.h"

#include "io/Interrupted.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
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

namespace ovk::process {

ProcessHandle ProcessHandle::open(std::int64_t pid) {
  if (pid <= 0)
    return ProcessHandle();
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0)
    return ProcessHandle();
  // pidfd_open sets close-on-exec itself, so no later child inherits it.
  return ProcessHandle(static_cast<std::intptr_t>(fd));
}

namespace {

// The pidfd's information (Linux 6.15), as far as its first version goes;
// the kernel takes the size from the request.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t ids[11];
  std::int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64, "the first version of struct pidfd_info");
constexpr std::uint64_t kPidfdInfoExit = 1U << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

} // namespace

std::optional<int>
ProcessHandle::endingSeenByHandle(std::chrono::steady_clock::time_point deadline) const {
  if (!isOpen())
    return std::nullopt;
  for (;;) {
    PidfdInfo info{};
    info.mask = kPidfdInfoExit;
    const int result = ::ioctl(static_cast<int>(native_), kPidfdGetInfo, &info);
    if (result == 0 && (info.mask & kPidfdInfoExit) != 0)
      return info.exitCode;
    // An older kernel knows no such request; ESRCH: reaped with nothing kept.
    if (result != 0 && errno != EINTR)
      return std::nullopt;
    // Exited but not reaped yet: the status is kept once it is.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ProcessHandle::hasExited() const {
  if (!isOpen())
    return true;
  pollfd p{static_cast<int>(native_), POLLIN, 0};
  return io::retryInterrupted([&] { return ::poll(&p, 1, 0); }) > 0;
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

void ProcessHandle::kill(unsigned) const {
  if (isOpen())
    ::syscall(SYS_pidfd_send_signal, static_cast<int>(native_), SIGKILL, nullptr, 0);
}

bool ProcessHandle::signal(int number) const {
  if (!isOpen()) {
    errno = EBADF;
    return false;
  }
  return ::syscall(SYS_pidfd_send_signal, static_cast<int>(native_), number, nullptr, 0) == 0;
}

namespace {

// waitid's account of an ended child as the status waitpid would give.
int waitStatus(const siginfo_t& info) {
  switch (info.si_code) {
  case CLD_EXITED:
    return W_EXITCODE(info.si_status, 0);
  case CLD_KILLED:
    return info.si_status;
  case CLD_DUMPED:
    return info.si_status | WCOREFLAG;
  default:
    return -1;
  }
}

} // namespace

int ProcessHandle::reap() const {
  if (!isOpen())
    return -1;
  siginfo_t info{};
  // ECHILD: a host that ignores SIGCHLD has its children reaped by the system.
  const int r = io::retryInterrupted([&] {
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(native_), &info, WEXITED);
  });
  return r < 0 ? -1 : waitStatus(info);
}

std::optional<int> ProcessHandle::tryReap() const {
  if (!isOpen())
    return -1;
  siginfo_t info{};
  const int r = io::retryInterrupted([&] {
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(native_), &info,
                    WEXITED | WNOHANG);
  });
  if (r < 0)
    return -1;
  // No child has changed state yet: si_pid stays 0.
  if (info.si_pid == 0)
    return std::nullopt;
  return waitStatus(info);
}

ProcessHandle ProcessHandle::duplicate() const {
  if (!isOpen())
    return ProcessHandle();
  const int fd = ::fcntl(static_cast<int>(native_), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? ProcessHandle() : ProcessHandle(static_cast<std::intptr_t>(fd));
}

void ProcessHandle::close() {
  if (isOpen())
    io::closeDescriptor(static_cast<int>(std::exchange(native_, kInvalid)));
}

} // namespace ovk::process
