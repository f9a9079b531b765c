// The fork + exec back end, for what posix_spawn cannot do: run the child as
// another user, bind it to its parent's life, execute a program held by a
// descriptor.
//
// Between fork and exec the child may only make async-signal-safe calls: it
// applies the plan made before the fork, and any step that fails is reported
// through the close-on-exec pipe as its errno.
#include "process/ExecReport.h"
#include "process/SpawnPlan.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace ovk::process {
namespace {

// Closes [low, high], by one call where the kernel has it (Linux 5.9).
int closeRange(unsigned low, unsigned high) {
  if (::syscall(SYS_close_range, low, high, 0) == 0)
    return 0;
  if (errno != ENOSYS)
    return errno;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return errno;
  const unsigned last = std::min<rlim_t>(high, limit.rlim_cur == 0 ? 0 : limit.rlim_cur - 1);
  for (unsigned fd = low; fd <= last && fd >= low; ++fd)
    ::close(static_cast<int>(fd));
  return 0;
}

// Every descriptor from 3 up but those in `skip` (sorted).
int closeAllBut(const std::vector<int>& skip) {
  unsigned next = 3;
  for (const int fd : skip) {
    const unsigned keep = static_cast<unsigned>(fd);
    if (keep > next)
      if (const int error = closeRange(next, keep - 1))
        return error;
    next = std::max(next, keep + 1);
  }
  return closeRange(next, ~0U);
}

int resetDispositions(const sigset_t& defaults) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP || sigismember(&defaults, signal) != 1)
      continue;
    // EINVAL: a signal the C library keeps for itself, never the caller's.
    if (::sigaction(signal, &action, nullptr) != 0 && errno != EINVAL)
      return errno;
  }
  return 0;
}

int setCredential(const Credential& credential) {
  // The raw calls: glibc's wrappers would try to change every thread of a
  // process that, after the fork, has only this one. Groups first, the user
  // last, while the right to change them is still there.
  if (::syscall(SYS_setgroups, credential.groups.size(), credential.groups.data()) != 0 ||
      ::syscall(SYS_setresgid, credential.gid, credential.gid, credential.gid) != 0 ||
      ::syscall(SYS_setresuid, credential.uid, credential.uid, credential.uid) != 0)
    return errno;
  return 0;
}

[[noreturn]] void runChild(const SpawnPlan& plan, const ExecReport& report,
                           const std::vector<int>& skip, const sigset_t& callerMask, pid_t parent) {
  const SpawnOptions& options = plan.options;
  if (const int error = resetDispositions(plan.defaults))
    report.fail(error);
  if (options.newSession && ::setsid() < 0)
    report.fail(errno);
  for (const auto& move : plan.moves)
    if (::dup2(move.from, move.to) < 0)
      report.fail(errno);
  if (options.credential)
    if (const int error = setCredential(*options.credential))
      report.fail(error);
  // After the credential: changing it clears the parent-death signal. A
  // parent that ended before the signal was set cannot send it any more.
  if (options.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal) != 0)
      report.fail(errno);
    if (::getppid() != parent)
      report.fail(ESRCH);
  }
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
    report.fail(errno);
  if (options.workingDirectory.empty() && plan.directoryFd >= 0 && ::fchdir(plan.directoryFd) != 0)
    report.fail(errno);
  if (options.closeOtherDescriptors)
    if (const int error = closeAllBut(skip))
      report.fail(error);
  sigset_t none;
  sigemptyset(&none);
  // Blocked until here, so that no handler of the caller's runs in the child.
  if (::sigprocmask(SIG_SETMASK, options.resetSignalMask ? &none : &callerMask, nullptr) != 0)
    report.fail(errno);
  if (plan.programFd >= 0) {
    // Kept through the close above; the exec itself must take it away.
    if (::fcntl(plan.programFd, F_SETFD, FD_CLOEXEC) != 0)
      report.fail(errno);
    ::syscall(SYS_execveat, plan.programFd, "", plan.argv.get(), plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(options.program.c_str(), plan.argv.get(), plan.envp);
  }
  report.fail(errno);
}

} // namespace

int spawnWithFork(const SpawnPlan& plan, pid_t& pid) {
  ExecReport report;
  const int lowestFree = plan.kept.empty() ? 3 : plan.kept.back() + 1;
  if (const int error = report.open(lowestFree))
    return error;
  // Made before the fork: the child may not allocate.
  std::vector<int> skip = plan.kept;
  skip.push_back(report.writeEnd());
  if (plan.programFd >= 0)
    skip.push_back(plan.programFd);
  std::sort(skip.begin(), skip.end());

  sigset_t all;
  sigset_t callerMask;
  sigfillset(&all);
  if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &callerMask))
    return error;
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid == 0)
    runChild(plan, report, skip, callerMask, parent);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  if (pid < 0)
    return forkError;

  report.closeWriteEnd();
  const int error = report.wait();
  if (error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  return error;
}

} // namespace ovk::process
