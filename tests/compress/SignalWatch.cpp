#include "SignalWatch.h"

#include "io/Interrupted.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

using Syscall = long (*)(long, ...);

// Written by whichever thread sends a signal, read by the test's thread.
std::atomic<std::size_t> sentSignals{0};
std::atomic<std::size_t> staleSignals{0};
// libc's syscall(). No function-local static here: the C++ runtime's guard
// for one waits through syscall(SYS_futex), which would come back in here.
std::atomic<Syscall> realSyscall{nullptr};

bool isPidfd(int fd) {
  char link[64] = {};
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(name.c_str(), link, sizeof link - 1);
  return n > 0 && std::strcmp(link, "anon_inode:[pidfd]") == 0;
}

// Still our child and not reaped: waitid answers (0) for a running child and
// for a zombie, ECHILD once it has been reaped or was never ours.
bool targetIsUnreapedChild(int fd) {
  siginfo_t info{};
  const int saved = errno;
  const int r = ovk::io::retryInterrupted([&] {
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info,
                    WEXITED | WNOHANG | WNOWAIT);
  });
  errno = saved;
  return r == 0;
}

} // namespace

ovk::test::SignalCounts ovk::test::signalCounts() {
  return {sentSignals.load(), staleSignals.load()};
}

extern "C" long syscall(long number, ...) {
  // Every syscall() caller passes at most six word-sized arguments.
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& argument : a)
    argument = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_send_signal) {
    const int fd = static_cast<int>(a[0]);
    ++sentSignals;
    if (!isPidfd(fd) || !targetIsUnreapedChild(fd))
      ++staleSignals;
  }
  Syscall real = realSyscall.load();
  if (real == nullptr) {
    real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    realSyscall.store(real);
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
