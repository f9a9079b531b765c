// The common front of both back ends: the options checked and turned into a
// plan, the back end chosen, and the child held by a pidfd once it runs.
#include "process/Spawn.h"

#include "process/CheckedProgram.h"
#include "process/SpawnPlan.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

extern char** environ;

namespace ovk::process {
namespace {

// The descriptor the child's standard stream `target` takes, -1 to keep the
// caller's; the null device is opened here.
int streamSource(const StreamTarget& stream, int target, SpawnPlan& plan, int& source) {
  source = -1;
  switch (stream.kind) {
  case StreamTarget::Kind::Inherit:
    return 0;
  case StreamTarget::Kind::NullDevice: {
    // One for reading, one for writing, however many streams take them.
    int& shared = target == 0 ? plan.nullInput : plan.nullOutput;
    if (shared < 0) {
      shared = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (shared < 0)
        return errno;
      plan.temporaries.push_back(shared);
    }
    source = shared;
    break;
  }
  case StreamTarget::Kind::Descriptor:
    if (stream.fd < 0)
      return EBADF;
    source = stream.fd;
    break;
  }
  return 0;
}

// A copy of `fd` above every number the child's descriptors take, unless it
// is there already.
int lifted(int fd, int lowestFree, SpawnPlan& plan, int& copy) {
  copy = fd;
  if (fd >= lowestFree)
    return 0;
  copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowestFree);
  if (copy < 0)
    return errno;
  plan.temporaries.push_back(copy);
  return 0;
}

// Every source is lifted above the child's numbers, so that no move
// overwrites a descriptor a later one still reads.
int planDescriptors(SpawnPlan& plan, int programFd, int& directoryFd) {
  const SpawnOptions& options = plan.options;
  int highestTarget = 2;
  for (const auto& kept : options.keep) {
    if (kept.fd < 0)
      return EBADF;
    if (kept.childFd < 3)
      return EINVAL;
    plan.kept.push_back(kept.childFd);
    highestTarget = std::max(highestTarget, kept.childFd);
  }
  std::sort(plan.kept.begin(), plan.kept.end());
  if (std::adjacent_find(plan.kept.begin(), plan.kept.end()) != plan.kept.end())
    return EINVAL;
  const int lowestFree = highestTarget + 1;

  const StreamTarget* streams[] = {&options.input, &options.output, &options.errorOutput};
  for (int target = 0; target < 3; ++target) {
    int source = -1;
    if (const int error = streamSource(*streams[target], target, plan, source))
      return error;
    if (source < 0)
      continue;
    int from = source;
    if (const int error = lifted(source, lowestFree, plan, from))
      return error;
    plan.moves.push_back({from, target});
  }
  for (const auto& kept : options.keep) {
    int from = kept.fd;
    if (const int error = lifted(kept.fd, lowestFree, plan, from))
      return error;
    plan.moves.push_back({from, kept.childFd});
  }
  if (programFd >= 0)
    if (const int error = lifted(programFd, lowestFree, plan, plan.programFd))
      return error;
  directoryFd = -1;
  if (options.workingDirectory.empty() && options.workingDirectoryFd >= 0)
    return lifted(options.workingDirectoryFd, lowestFree, plan, directoryFd);
  return 0;
}

void planSignals(SpawnPlan& plan) {
  sigemptyset(&plan.defaults);
  if (plan.options.allSignalsToDefault)
    sigfillset(&plan.defaults);
  for (const int signal : plan.options.defaultSignals)
    sigaddset(&plan.defaults, signal);
}

// Nothing has waited for the child yet, so its pid still names it.
int hold(pid_t pid, SpawnedProcess& child) {
  ProcessHandle handle = ProcessHandle::open(pid);
  if (!handle.isOpen()) {
    // A child that cannot be held by a handle could not be ended safely
    // later: it is ended now, while its pid is certainly its own.
    const int error = errno != 0 ? errno : ESRCH;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  child.handle = std::move(handle);
  child.pid = pid;
  return 0;
}

// A child that runs as root runs only what root alone could have put there
// (CheckedProgram.h), executed from the descriptor that was checked; a child
// that runs as another user opens its program with that user's rights.
bool runsAsRoot(const SpawnOptions& options) {
  return ::geteuid() == 0 && (!options.credential || options.credential->uid == 0);
}

// The program's absolute path, as the child would look it up: relative to
// its working folder, or to this process's.
std::optional<std::string> absoluteProgram(const SpawnOptions& options) {
  if (options.program.front() == '/')
    return options.program;
  std::string base = options.workingDirectory;
  if (base.empty()) {
    if (options.workingDirectoryFd >= 0)
      return std::nullopt;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return std::nullopt;
    base = cwd;
  }
  if (base.front() != '/')
    return std::nullopt;
  return base + "/" + options.program;
}

} // namespace

SpawnPlan::~SpawnPlan() {
  for (const int fd : temporaries)
    ::close(fd);
}

int spawn(const SpawnOptions& options, SpawnedProcess& child) {
  if (options.program.empty() && options.programFd < 0)
    return ENOENT;
  if (options.argv.empty() && options.program.empty())
    return EINVAL;
  child.refusal.clear();
  std::vector<std::string> arguments =
      options.argv.empty() ? std::vector<std::string>{options.program} : options.argv;
  std::optional<CheckedProgram> checked;
  if (options.programFd < 0 && runsAsRoot(options)) {
    const auto path = absoluteProgram(options);
    if (!path) {
      child.refusal = options.program + ": a program root runs needs a path it can check";
      return EINVAL;
    }
    int error = 0;
    checked = CheckedProgram::open(*path, child.refusal, error);
    if (!checked)
      return error;
    arguments = checked->argumentsFor(arguments);
  }
  SpawnPlan plan(options, std::move(arguments));
  if (options.environment) {
    plan.environment.emplace(*options.environment);
    plan.envp = plan.environment->get();
  } else {
    plan.envp = environ;
  }
  const int programFd = checked ? checked->fd() : options.programFd;
  if (const int error = planDescriptors(plan, programFd, plan.directoryFd))
    return error;
  planSignals(plan);

  // posix_spawn cannot change the user, set a parent-death signal or execute
  // a descriptor.
  const bool needsFork =
      options.credential.has_value() || options.parentDeathSignal != 0 || programFd >= 0;
  pid_t pid = -1;
  if (const int error = needsFork ? spawnWithFork(plan, pid) : spawnWithPosixSpawn(plan, pid))
    return error;
  return hold(pid, child);
}

} // namespace ovk::process
