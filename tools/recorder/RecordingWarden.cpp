#include "RecordingWarden.h"

#include "PerfProcess.h"
#include "RecordingMode.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace ovk::recorder {

namespace {

constexpr const char* kEndingFile = "ended-by-warden";
// perf writes its rings out at the end: as long as a stop may wait for it.
constexpr auto kPerfEndLimit = std::chrono::minutes(30);
// How often file mode looks at the free space: at the fastest rate measured
// here (about 25 MB/s) a second costs far less than any sensible reserve.
constexpr int kSpaceCheckMs = 1000;
// Wall-clock time is looked at again at least this often, so that a clock
// set forward ends the recording near its time.
constexpr int kLifetimeCheckMs = 60 * 1000;

std::uint64_t freeBytes(int folderFd) {
  struct statvfs info {};
  if (::fstatvfs(folderFd, &info) != 0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void writeEnding(int folderFd, const std::string& why) {
  const int fd =
      ::openat(folderFd, kEndingFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const std::string text = why + "\n";
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

[[noreturn]] void watch(const WardenPlan& plan) {
  const int folderFd = ::open(plan.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const auto perf = PerfProcess::attach(plan.perf);
  if (folderFd < 0 || !perf)
    ::_exit(0);
  for (;;) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string why;
    if (now >= plan.endsAt) {
      why = "the recorder ended the recording at the end of its lifetime";
    } else if (plan.reserveBytes != 0) {
      const std::uint64_t left = freeBytes(folderFd);
      if (left < plan.reserveBytes)
        why = "the recorder ended the recording when the spool's free space fell to " +
              byteSizeText(left) + ", below the reserve of " + byteSizeText(plan.reserveBytes);
    }
    if (!why.empty()) {
      writeEnding(folderFd, why);
      perf->interrupt();
      perf->waitForExit(std::chrono::steady_clock::now() + kPerfEndLimit);
      ::_exit(0);
    }
    const std::int64_t untilEnd = std::max<std::int64_t>(1, plan.endsAt - now) * 1000;
    int timeout = static_cast<int>(std::min<std::int64_t>(untilEnd, kLifetimeCheckMs));
    if (plan.reserveBytes != 0)
      timeout = std::min(timeout, kSpaceCheckMs);
    pollfd entry{perf->pollFd(), POLLIN, 0};
    if (::poll(&entry, 1, timeout) > 0 || perf->hasExited())
      ::_exit(0);
  }
}

} // namespace

bool startWarden(const WardenPlan& plan, std::string& error) {
  const pid_t child = ::fork();
  if (child < 0) {
    error = std::string("cannot start the recording's warden: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    // Nothing of the caller's: not its lock, not a host's pipes.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    // Forked once more, so that the warden is nobody's child to reap.
    const pid_t warden = ::fork();
    if (warden == 0)
      watch(plan);
    ::_exit(warden < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "cannot start the recording's warden";
    return false;
  }
  return true;
}

std::string wardenEnding(const std::string& folder) {
  const int fd = ::open((folder + "/" + kEndingFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

} // namespace ovk::recorder
