#include "perf/PerfProcess.h"

#include "process/ProgramLookup.h"
#include "process/Spawn.h"
#include "process/TrustedSearchPath.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace ovk::recorder {

namespace {

// /proc files, read with plain calls: a start reads one per process.
std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> processStartTicks(std::int64_t pid) {
  const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold anything, ')' included: the
  // fields proper start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // starttime is field 22; field 3 (the state) is the first after the name.
  for (int number = 3; number <= 22; ++number)
    if (!(fields >> field))
      return std::nullopt;
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

// A perf that a recorder launched: named perf, its command line naming a
// recording folder of this spool. The spool's path means this spool only in
// this mount namespace: a perf in a container names a folder of its own.
bool isRecorderPerf(std::int64_t pid, const std::string& spoolPath) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The name first: it rules out nearly every process for one read.
  if (readSmallFile(proc + "/comm").rfind("perf", 0) != 0)
    return false;
  struct stat info {};
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::geteuid())
    return false;
  struct stat ownNamespace {};
  struct stat itsNamespace {};
  if (::stat("/proc/self/ns/mnt", &ownNamespace) != 0 ||
      ::stat((proc + "/ns/mnt").c_str(), &itsNamespace) != 0 ||
      ownNamespace.st_ino != itsNamespace.st_ino || ownNamespace.st_dev != itsNamespace.st_dev)
    return false;
  const std::string cmdline = readSmallFile(proc + "/cmdline");
  return cmdline.find(spoolPath + "/rec-") != std::string::npos;
}

} // namespace

std::optional<std::string> findPerf() {
  auto found = ovk::os::findProgramOnPath("perf");
  if (!found)
    return std::nullopt;
  // perf starts in its recording folder, where a relative path would miss.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(*found, ec);
  return ec ? *found : absolute.string();
}

std::string currentBootId() {
  std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
    id.pop_back();
  return id;
}

std::optional<PerfProcess> PerfProcess::launch(const Launch& launch, std::string& error) {
  const int log =
      ::open(launch.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) {
    error = "cannot make perf's log " + launch.logPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ovk::os::SpawnOptions options;
  options.program = launch.program;
  options.argv = {launch.program};
  options.argv.insert(options.argv.end(), launch.arguments.begin(), launch.arguments.end());
  options.workingDirectory = launch.workingDirectory;
  options.input = ovk::os::StreamTarget::nullDevice();
  options.output = options.errorOutput = ovk::os::StreamTarget::descriptor(log);
  // Whatever the caller left open (a host's pipes, the recorder's lock) must
  // not live on in perf for the whole recording; closing other descriptors
  // is the default.
  options.newSession = true;
  options.allSignalsToDefault = true;
  ovk::os::SpawnedProcess child;
  const int result = ovk::os::spawn(options, child);
  ::close(log);
  if (result != 0) {
    error = "cannot run " + launch.program + ": " +
            (child.refusal.empty() ? std::strerror(result) : child.refusal);
    return std::nullopt;
  }
  // Not reaped yet, so the pid still names the child.
  const auto ticks = processStartTicks(child.pid);
  if (!ticks) {
    child.handle.kill();
    child.handle.reap();
    error = "cannot read the start time of the perf process";
    return std::nullopt;
  }
  return PerfProcess(std::move(child.handle), PerfIdentity{child.pid, *ticks, currentBootId()});
}

std::optional<PerfProcess> PerfProcess::attach(const PerfIdentity& identity) {
  if (identity.pid <= 0 || identity.bootId != currentBootId())
    return std::nullopt;
  auto handle = ovk::os::ProcessHandle::open(identity.pid);
  if (!handle.isOpen())
    return std::nullopt;
  // Checked after opening: if the start time matches now, the handle was
  // opened on this very process.
  const auto ticks = processStartTicks(identity.pid);
  if (!ticks || *ticks != identity.startTicks || handle.hasExited())
    return std::nullopt;
  return PerfProcess(std::move(handle), identity);
}

void PerfProcess::interrupt() const {
  if (handle_.isOpen())
    ::syscall(SYS_pidfd_send_signal, pollFd(), SIGINT, nullptr, 0);
}

void PerfProcess::requestDump() const {
  if (handle_.isOpen())
    ::syscall(SYS_pidfd_send_signal, pollFd(), SIGUSR2, nullptr, 0);
}

int PerfProcess::reapChild() {
  const int status = handle_.reap();
  handle_.close();
  return status;
}

std::vector<std::int64_t> strayPerfProcesses(const std::string& spoolPath, std::int64_t keep) {
  std::vector<std::int64_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long long pid = std::strtoll(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == keep)
      continue;
    if (isRecorderPerf(pid, spoolPath))
      found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

void killStrayPerf(std::int64_t pid, const std::string& spoolPath) {
  auto handle = ovk::os::ProcessHandle::open(pid);
  // Checked again through the open handle, which cannot change process.
  if (!handle.isOpen() || handle.hasExited() || !isRecorderPerf(pid, spoolPath))
    return;
  handle.kill();
  using namespace std::chrono_literals;
  handle.waitForExit(std::chrono::steady_clock::now() + 5s);
}

} // namespace ovk::recorder
