#include "recording/RecordingWarden.h"

#include "perf/PerfProcess.h"
#include "profiles/RecordingMode.h"
#include "recording/Workspace.h"

#include "io/DescriptorIo.h"
#include "io/Interrupted.h"
#include "io/UniqueFd.h"
#include "process/RunOutcome.h"
#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <sys/wait.h>
#include <thread>

namespace ovk::recorder {

namespace {

constexpr const char* kEndingFile = "ended-by-warden";
// How perf ended when the warden did not end it; written once perf has.
constexpr const char* kPerfEndingFile = "perf-ended";
// perf is reaped by whoever adopted it, at once as a rule.
constexpr auto kPerfEndingWait = std::chrono::seconds(2);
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

void writeEnding(int folderFd, const std::string& why, const char* name = kEndingFile) {
  const io::UniqueFd fd(
      ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Best effort: a note that cannot be written leaves the reason unsaid.
  if (fd)
    io::writeAll(fd.get(), why + "\n");
}

std::string readNote(const std::string& folder, const char* name) {
  const io::UniqueFd fd(::open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return {};
  // A note is one short line; a longer file is cut.
  char buffer[1024];
  const ssize_t n = io::retryInterrupted([&] { return ::read(fd.get(), buffer, sizeof buffer); });
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// The descriptor the warden finds its recording's folder at.
constexpr int kWardenFolderFd = 3;

// The recorder's own program, opened at start-up; -1 when that failed.
int ownProgramFd = -1;

void watch(const WardenPlan& plan) {
  const auto perf = PerfProcess::attach(plan.perf);
  if (!perf)
    return;
  const int folderFd = plan.folderFd;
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
      ::unlinkat(folderFd, kRingRoomFile, 0);
      perf->interrupt();
      perf->waitForExit(std::chrono::steady_clock::now() + kPerfEndLimit);
      return;
    }
    const std::int64_t untilEnd = std::max<std::int64_t>(1, plan.endsAt - now) * 1000;
    int timeout = static_cast<int>(std::min<std::int64_t>(untilEnd, kLifetimeCheckMs));
    if (plan.reserveBytes != 0)
      timeout = std::min(timeout, kSpaceCheckMs);
    pollfd entry{perf->pollFd(), POLLIN, 0};
    if (::poll(&entry, 1, timeout) > 0 || perf->hasExited()) {
      // Nobody but the warden held perf by a handle when it ended; an empty
      // file says that the system did not tell how.
      const auto status =
          perf->endingSeenByHandle(std::chrono::steady_clock::now() + kPerfEndingWait);
      writeEnding(folderFd, status ? process::describeWaitStatus(*status) : std::string(),
                  kPerfEndingFile);
      return;
    }
  }
}

} // namespace

void holdOwnProgram() {
  if (ownProgramFd < 0)
    ownProgramFd = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
}

int ownProgram() {
  return ownProgramFd;
}

bool startWarden(const WardenPlan& plan, std::string& error) {
  if (ownProgramFd < 0) {
    error = "cannot start the recording's warden: the recorder's own program is not open";
    return false;
  }
  ovk::process::SpawnOptions options;
  options.programFd = ownProgramFd;
  options.argv = {"ovk-recorder",
                  "-warden",
                  std::to_string(plan.perf.pid),
                  std::to_string(plan.perf.startTicks),
                  plan.perf.bootId,
                  std::to_string(plan.endsAt),
                  std::to_string(plan.reserveBytes)};
  options.input = options.output = options.errorOutput = ovk::process::StreamTarget::nullDevice();
  options.keep.push_back({plan.folderFd, kWardenFolderFd});
  options.newSession = true;
  options.allSignalsToDefault = true;
  ovk::process::SpawnedProcess warden;
  if (const int code = ovk::process::spawn(options, warden)) {
    error = std::string("cannot start the recording's warden: ") + std::strerror(code);
    return false;
  }
  // Not waited for: the warden outlives this command, and ends with perf.
  return true;
}

int runWarden(const WardenRequest& request) {
  // Its session is its own, but a signal for the whole group of whoever
  // started the recording must not end the watch either.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  struct stat folder {};
  if (::fstat(kWardenFolderFd, &folder) != 0 || !S_ISDIR(folder.st_mode))
    return 0;
  WardenPlan plan;
  plan.perf = {request.perfPid, request.perfStartTicks, request.bootId};
  plan.folderFd = kWardenFolderFd;
  plan.endsAt = request.endsAt;
  plan.reserveBytes = request.reserveBytes;
  watch(plan);
  return 0;
}

std::string perfEnding(const std::string& folder) {
  const std::string path = folder + "/" + kPerfEndingFile;
  const auto deadline =
      std::chrono::steady_clock::now() + kPerfEndingWait + std::chrono::seconds(1);
  struct stat info {};
  // The warden writes it right after perf's end, which is what the caller saw.
  while (::lstat(path.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return readNote(folder, kPerfEndingFile);
}

std::string wardenEnding(const std::string& folder) {
  return readNote(folder, kEndingFile);
}

} // namespace ovk::recorder
