#include "perf/PerfProcess.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"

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
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace ovk::recorder {

namespace {

// A /proc file as far as it could be read; empty when it could not.
std::string readProcFile(const std::string& path) {
  std::string text;
  io::readSmallFile(path, text);
  return text;
}

std::optional<std::uint64_t> processStartTicks(std::int64_t pid) {
  const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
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
  if (readProcFile(proc + "/comm").rfind("perf", 0) != 0)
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
  const std::string cmdline = readProcFile(proc + "/cmdline");
  return cmdline.find(spoolPath + "/rec-") != std::string::npos;
}

} // namespace

std::optional<std::string> findPerf() {
  auto found = ovk::process::findProgramOnPath("perf");
  if (!found)
    return std::nullopt;
  // perf starts in its recording folder, where a relative path would miss.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(*found, ec);
  return ec ? *found : absolute.string();
}

std::string currentBootId() {
  std::string id = readProcFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
    id.pop_back();
  return id;
}

std::optional<PerfProcess> PerfProcess::launch(const Launch& launch, std::string& error) {
  const io::UniqueFd log(
      ::open(launch.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) {
    error = "cannot make perf's log " + launch.logPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ovk::process::SpawnOptions options;
  options.program = launch.program;
  options.argv = {launch.program};
  options.argv.insert(options.argv.end(), launch.arguments.begin(), launch.arguments.end());
  options.workingDirectory = launch.workingDirectory;
  options.input = ovk::process::StreamTarget::nullDevice();
  options.output = options.errorOutput = ovk::process::StreamTarget::descriptor(log.get());
  // Whatever the caller left open (a host's pipes, the recorder's lock) must
  // not live on in perf for the whole recording; closing other descriptors
  // is the default.
  options.newSession = true;
  options.allSignalsToDefault = true;
  ovk::process::SpawnedProcess child;
  const int result = ovk::process::spawn(options, child);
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
  auto handle = ovk::process::ProcessHandle::open(identity.pid);
  if (!handle.isOpen())
    return std::nullopt;
  // Checked after opening: if the start time matches now, the handle was
  // opened on this very process.
  const auto ticks = processStartTicks(identity.pid);
  if (!ticks || *ticks != identity.startTicks || handle.hasExited())
    return std::nullopt;
  return PerfProcess(std::move(handle), identity);
}

// Through the pidfd: nothing once perf is reaped or the handle closed.
void PerfProcess::interrupt() const {
  handle_.signal(SIGINT);
}

void PerfProcess::requestDump() const {
  handle_.signal(SIGUSR2);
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
  auto handle = ovk::process::ProcessHandle::open(pid);
  // Checked again through the open handle, which cannot change process.
  if (!handle.isOpen() || handle.hasExited() || !isRecorderPerf(pid, spoolPath))
    return;
  handle.kill();
  using namespace std::chrono_literals;
  handle.waitForExit(std::chrono::steady_clock::now() + 5s);
}

} // namespace ovk::recorder
