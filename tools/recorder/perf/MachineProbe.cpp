/*
 * Puts questions to the running kernel and returns the answers as plain values, with failures
 * showing up as defaults, missing entries or a line of text. The hardware counter is tested by
 * really opening one, tracepoints are read from the folders of tracefs, and rights and limits come
 * from /proc and system calls. The permission and lock-limit questions share one reader of the
 * effective capability mask, and root passes both without it.
 */
#include "perf/MachineProbe.h"

#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/perf_event.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

constexpr const char* kTracefsMount = "/sys/kernel/tracing";
constexpr const char* kTracefsRoots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};

// Capability numbers of <linux/capability.h>; CAP_PERFMON is newer than
// some headers.
constexpr int kCapSysAdmin = 21;
constexpr int kCapPerfmon = 38;
constexpr int kCapIpcLock = 14;

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The event is opened disabled and closed at once, so it counts nothing. Any failure to open, lack
// of permission included, reads as no hardware cycles.
bool probeHardwareCycles() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_CPU_CYCLES;
  attr.disabled = 1;
  attr.freq = 1;
  attr.sample_freq = static_cast<__u64>(kCpuSampleRate);
  // One CPU, every process: the way perf record -a opens it.
  const long fd = ::syscall(SYS_perf_event_open, &attr, -1, 0, -1, 0);
  if (fd < 0)
    return false;
  io::closeDescriptor(static_cast<int>(fd));
  return true;
}

// The first root with an events folder wins; an empty string means neither has one.
std::string tracefsEvents() {
  for (const char* root : kTracefsRoots) {
    const std::string events = std::string(root) + "/events";
    if (isDirectory(events))
      return events;
  }
  return {};
}

std::set<std::string> listEvents(const std::string& systemPath) {
  std::set<std::string> names;
  DIR* dir = ::opendir(systemPath.c_str());
  if (dir == nullptr)
    return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Each event is a folder; "enable" and "filter" are files beside them.
    if (name != "." && name != ".." && isDirectory(systemPath + "/" + name))
      names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// CapEff is a hexadecimal mask with one bit per capability. For capability 38, a mask of
// 0000004000000000 shifted right by 38 leaves 1, so it is held. A missing or unparsable line
// counts as not held.
bool hasCapability(int capability) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0)
      continue;
    try {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return ((mask >> capability) & 1ULL) != 0;
    } catch (...) {
      return false;
    }
  }
  return false;
}

} // namespace

MachineFacts probeMachine(const std::vector<std::string>& systems) {
  MachineFacts facts;
  facts.hardwareCycles = probeHardwareCycles();
  if (systems.empty())
    return facts;
  std::string events = tracefsEvents();
  // The result of the mount is not checked, because the second look for the events folder decides.
  if (events.empty() && ::geteuid() == 0) {
    ::mount("nodev", kTracefsMount, "tracefs", 0, nullptr);
    events = tracefsEvents();
  }
  if (events.empty()) {
    facts.tracepointProblem = "tracefs is not mounted at /sys/kernel/tracing";
    return facts;
  }
  if (::access(events.c_str(), R_OK | X_OK) != 0) {
    facts.tracepointProblem = events + " cannot be read: " + std::strerror(errno);
    return facts;
  }
  // Set only past both early returns, so that an empty list of tracepoints can be told from one
  // that could not be read.
  facts.tracepointsListed = true;
  for (const auto& system : systems) {
    const std::string path = events + "/" + system;
    // A system without a folder gets no entry at all, while one whose folder holds no events gets
    // an empty set.
    if (isDirectory(path))
      facts.tracepoints[system] = listEvents(path);
  }
  return facts;
}

std::string recordingPermissionProblem(bool tracepoints) {
  if (::geteuid() == 0 || hasCapability(kCapPerfmon) || hasCapability(kCapSysAdmin))
    return {};
  // Stays 2 when the file cannot be opened, which is above both thresholds below and so refuses.
  int paranoid = 2;
  std::ifstream("/proc/sys/kernel/perf_event_paranoid") >> paranoid;
  // At level 0, for example, a recording without tracepoints passes, while one with them is
  // refused and told to set -1.
  const int needed = tracepoints ? -1 : 0;
  if (paranoid <= needed)
    return {};
  return "not permitted to record every CPU as user " + std::to_string(::geteuid()) +
         " (kernel.perf_event_paranoid is " + std::to_string(paranoid) +
         "): run the recorder elevated (as root, or with CAP_PERFMON), or allow it with "
         "'sysctl kernel.perf_event_paranoid=" +
         std::to_string(needed) + "'";
}

LockLimits probeLockLimits() {
  LockLimits limits;
  limits.unlimited = ::geteuid() == 0 || hasCapability(kCapIpcLock);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; one CPU and, below, 4096-byte pages stand in, so neither value is
  // ever zero.
  limits.cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  limits.pageBytes = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  std::ifstream("/proc/sys/kernel/perf_event_mlock_kb") >> limits.perfMlockKiB;
  rlimit memlock{};
  // Half the largest value stands for no limit, which leaves room to add to it without wrapping
  // round.
  if (::getrlimit(RLIMIT_MEMLOCK, &memlock) == 0)
    limits.memlockBytes = memlock.rlim_cur == RLIM_INFINITY ? UINT64_MAX / 2 : memlock.rlim_cur;
  return limits;
}

} // namespace ovk::recorder
