// -start: launches perf detached and returns once it records.
#include "actions/RecorderCommands.h"

#include "cli/RecorderExitCodes.h"
#include "perf/MachineProbe.h"
#include "perf/PerfCommandLine.h"
#include "perf/TaskSnapshot.h"
#include "profiles/Profiles.h"
#include "recording/RecordingWarden.h"
#include "recording/Workspace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

// perf enables its events in about a third of a second.
constexpr auto kStartLimit = std::chrono::seconds(30);
// perf reads a busy machine's /proc in a fraction of a second.
constexpr auto kSnapshotLimit = std::chrono::seconds(30);
// A memory-mode span shorter than this is told at the start.
constexpr double kShortSpanSeconds = 10;
const std::string kSnapshotMissing = "memory mode: the processes running at the start that end "
                                     "before the stop stay unnamed (their snapshot failed: ";

enum class Activation { Active, Exited, TimedOut };

// Waits for perf's answer to the "enable" written into its control fifo:
// once perf acknowledges it, its events are enabled on every CPU.
Activation waitUntilActive(int ackFd, const PerfProcess& perf, Clock::time_point deadline) {
  std::string answer;
  pollfd fds[2] = {{ackFd, POLLIN, 0}, {perf.pollFd(), POLLIN, 0}};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return Activation::TimedOut;
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR)
      return perf.hasExited() ? Activation::Exited : Activation::TimedOut;
    if (r <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      char buffer[64];
      const ssize_t n = ::read(ackFd, buffer, sizeof buffer);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.find("ack") != std::string::npos)
          return Activation::Active;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // perf closed its end: only its exit is left to wait for.
      fds[0].fd = -1;
    }
    if (fds[1].revents & POLLIN)
      return Activation::Exited;
  }
}

int failStart(const Workspace& workspace, const std::string& id) {
  removeRecordingFolder(workspace, id);
  removeState(workspace.state.fd());
  return kExitFailed;
}

// A start that fails once perf runs: perf is killed and reaped, and what the
// start made goes with it.
int abandonStart(const Workspace& workspace, const std::string& id, PerfProcess& perf,
                 const std::string& error) {
  say(error);
  perf.kill();
  perf.reapChild();
  return failStart(workspace, id);
}

// Refuses to start over a live recording, else clears whatever an earlier
// one left. Nothing when the start may go on.
std::optional<int> clearEarlierRecording(const LockedState& locked) {
  const Workspace& workspace = locked.workspace;
  if (locked.unreadable) {
    say("discarded an unreadable recording state (" + locked.unreadableBecause + ")");
    dropUnreadableState(workspace);
  }
  if (locked.state) {
    const auto& previous = *locked.state;
    const auto perf = PerfProcess::attach(previous.perf);
    if (previous.phase == Phase::Recording && perf) {
      say("a recording is already in progress");
      return kExitAlreadyRecording;
    }
    say("cleared " + describeLeftover(workspace, previous, perf.has_value()));
    if (!discardRecording(workspace, previous, perf)) {
      say("perf (pid " + std::to_string(previous.perf.pid) +
          ") of the earlier recording does not end");
      return kExitFailed;
    }
  }
  sweepLeftovers(workspace);
  return std::nullopt;
}

// perf's control fifo, held open by the recorder until perf answers.
struct ControlEnds {
  int ack = -1;
  int control = -1;
};

// Makes a recording folder with perf's control fifos in it and opens both.
// Nothing, with the reason said and what was made removed, when it cannot.
std::optional<std::string> makeRecordingFolder(const Workspace& workspace, ControlEnds& ends) {
  std::string folder = workspace.spool.path() + "/rec-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    say("cannot make a recording folder in " + workspace.spool.path() + ": " +
        std::strerror(errno));
    return std::nullopt;
  }
  const std::string id = folder.substr(folder.rfind('/') + 1);
  if (::mkfifo(workspace.file(id, kControlFifo).c_str(), 0600) != 0 ||
      ::mkfifo(workspace.file(id, kAckFifo).c_str(), 0600) != 0) {
    say(std::string("cannot make perf's control fifos: ") + std::strerror(errno));
    failStart(workspace, id);
    return std::nullopt;
  }
  // Both ends opened before perf: the acknowledgement end without blocking
  // (perf opens it for writing and would block without a reader), the
  // control end for reading and writing so the "enable" waits in the fifo
  // until perf reads it.
  ends.ack = ::open(workspace.file(id, kAckFifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ends.control = ::open(workspace.file(id, kControlFifo).c_str(), O_RDWR | O_CLOEXEC);
  if (ends.ack < 0 || ends.control < 0 || ::write(ends.control, "enable\n", 7) != 7) {
    say(std::string("cannot open perf's control fifos: ") + std::strerror(errno));
    failStart(workspace, id);
    return std::nullopt;
  }
  return id;
}

// How the recording keeps its data, within what this machine allows. Nothing,
// with the reason said, when it cannot start that way.
struct Keeping {
  RecordingMode mode = RecordingMode::Memory;
  bool flight = false;
  std::uint64_t ringBytes = 0;
  std::uint64_t pageBytes = 4096;
  unsigned cpus = 1;
  std::uint64_t reserveBytes = 0;
  std::vector<std::string> notes;
};

std::uint64_t freeBytes(int folderFd) {
  struct statvfs info {};
  if (::fstatvfs(folderFd, &info) != 0)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<Keeping> planKeeping(const Workspace& workspace, const RecordingOptions& options) {
  const LockLimits limits = probeLockLimits();
  Keeping keeping;
  keeping.mode = options.mode;
  keeping.flight = options.flight;
  keeping.cpus = limits.cpus;
  keeping.pageBytes = limits.pageBytes;
  const std::uint64_t free = freeBytes(workspace.spool.fd());
  if (options.mode == RecordingMode::File) {
    keeping.reserveBytes = options.reserveMiB << 20;
    if (free < keeping.reserveBytes) {
      say("not recording into a file: the spool " + workspace.spool.path() + " has " +
          byteSizeText(free) + " free, below the reserve of " + byteSizeText(keeping.reserveBytes) +
          " (-reserve MIB lowers it)");
      return std::nullopt;
    }
    return keeping;
  }
  const std::uint64_t wanted = static_cast<std::uint64_t>(options.ringMiB) << 20;
  keeping.ringBytes = ringBytesWithinLimits(wanted, limits);
  if (keeping.ringBytes == 0) {
    say("perf may not lock even one page per CPU for its rings (kernel.perf_event_mlock_kb is " +
        std::to_string(limits.perfMlockKiB) + "): raise it with sysctl, or record as root");
    return std::nullopt;
  }
  if (keeping.ringBytes < wanted)
    keeping.notes.push_back(
        "memory mode: the ring per CPU is " + byteSizeText(keeping.ringBytes) + " instead of " +
        byteSizeText(wanted) + ": kernel.perf_event_mlock_kb (" +
        std::to_string(limits.perfMlockKiB) +
        " KiB per CPU) and RLIMIT_MEMLOCK bound what a user without CAP_IPC_LOCK may lock; "
        "raise them, or record as root");
  return keeping;
}

// The stop writes the rings out into the spool: their room is taken now, so
// that a disk that fills meanwhile costs the start, never the recording.
bool reserveRingRoom(const Workspace& workspace, const std::string& id, const Keeping& keeping) {
  // perf's header, its build ids and the machine's description beside the rings.
  constexpr std::uint64_t kSlackBytes = 4u << 20;
  const std::uint64_t room = keeping.ringBytes * keeping.cpus + kSlackBytes;
  const int folder =
      ::openat(workspace.spool.fd(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int fd = folder < 0 ? -1
                            : ::openat(folder, kRingRoomFile,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int error = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(room));
  const std::uint64_t free = folder < 0 ? 0 : freeBytes(folder);
  if (fd >= 0)
    ::close(fd);
  if (folder >= 0)
    ::close(folder);
  if (error == 0)
    return true;
  if (error == ENOSPC)
    say("not recording: the spool " + workspace.spool.path() + " has " + byteSizeText(free) +
        " free on its disk, less than the " + byteSizeText(room) +
        " perf writes its rings out into at the stop; free some space there, or lower "
        "-buffersize");
  else
    say("cannot reserve the rings' room in the spool " + workspace.spool.path() + ": " +
        std::strerror(error));
  return false;
}

std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

RecordingState startingState(const std::string& id, const PerfProcess& perf,
                             const StartRequest& request, const EventPlan& plan,
                             const Keeping& keeping) {
  RecordingState state;
  state.mode = keeping.mode;
  state.flight = keeping.flight;
  state.callGraph = plan.callGraph;
  state.ringBytes = keeping.ringBytes;
  state.cpus = keeping.cpus;
  state.reserveBytes = keeping.reserveBytes;
  state.endsAt = static_cast<std::int64_t>(std::time(nullptr)) + request.options.lifetimeSeconds;
  state.phase = Phase::Starting;
  state.perf = perf.identity();
  state.recordingId = id;
  state.startedAt = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto profile : request.profiles)
    state.profiles.emplace_back(profileName(profile));
  state.descriptions = plan.descriptions;
  state.notes = plan.notes;
  state.notes.insert(state.notes.end(), keeping.notes.begin(), keeping.notes.end());
  return state;
}

// perf ended, or was killed for taking too long, before it recorded: says why.
int reportFailedStart(const Workspace& workspace, const std::string& id, PerfProcess& perf,
                      Activation activation) {
  if (activation == Activation::TimedOut) {
    perf.kill();
    perf.waitForExit(Clock::now() + kKillLimit);
  }
  const int status = perf.reapChild();
  const auto summary = workspace.perfLog(id);
  failStart(workspace, id);
  if (activation == Activation::TimedOut) {
    say("perf did not begin recording within " + std::to_string(kStartLimit.count()) + " s");
    return kExitFailed;
  }
  if (summary.notPermitted) {
    say("perf was refused the events (" + summary.failure +
        "): run the recorder elevated (as root, or with CAP_PERFMON), or lower "
        "kernel.perf_event_paranoid with sysctl");
    return kExitNotPermitted;
  }
  std::string how = WIFEXITED(status)     ? "exit code " + std::to_string(WEXITSTATUS(status))
                    : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "an unknown status";
  say("perf could not start recording (" + how +
      "): " + (summary.failure.empty() ? "it left no message" : summary.failure));
  return kExitFailed;
}

// perf recording into recording `id`'s folder, its events disabled until
// the control fifo enables them.
std::optional<PerfProcess> launchPerf(const Workspace& workspace, const std::string& id,
                                      const std::string& perfPath, const EventPlan& plan,
                                      const Keeping& keeping, std::string& error) {
  const PerfRecordPaths paths{workspace.file(id, kBuildIdCache), workspace.file(id, kControlFifo),
                              workspace.file(id, kAckFifo), workspace.file(id, kDataFile)};
  return PerfProcess::launch({perfPath,
                              perfRecordArguments(paths, plan, keeping.mode, keeping.ringBytes,
                                                  keeping.pageBytes, keeping.flight),
                              workspace.folder(id), workspace.file(id, kLogFile)},
                             error);
}

// Memory mode: what perf's rings cannot say of the processes alive at the
// start, kept for the stop; begun before perf records and finished once it
// does, so that every process is in one or the other. A recording without
// it goes on, and its notes say what it lacks.
std::optional<TaskSnapshot> beginTaskSnapshot(const Workspace& workspace, const std::string& id,
                                              const std::string& perfPath, Keeping& keeping) {
  if (keeping.mode != RecordingMode::Memory)
    return std::nullopt;
  std::string error;
  auto snapshot = TaskSnapshot::begin(
      {perfPath, workspace.file(id, kBuildIdCache), workspace.file(id, kTaskSnapshotFile),
       workspace.file(id, kTaskSnapshotLog), workspace.file(id, kTaskSnapshotControl),
       workspace.file(id, kTaskSnapshotAck)},
      Clock::now() + kSnapshotLimit, error);
  if (!snapshot)
    keeping.notes.push_back(kSnapshotMissing + error + ")");
  return snapshot;
}

void finishTaskSnapshot(std::optional<TaskSnapshot>& snapshot, RecordingState& state) {
  std::string error;
  if (snapshot && !snapshot->finish(Clock::now() + kSnapshotLimit, error))
    state.notes.push_back(kSnapshotMissing + error + ")");
}

// How perf follows the stacks, within what this machine has. Nothing, with
// the reason said, when it has not.
std::optional<std::string> planCallGraph(const CallGraph& callGraph, const MachineFacts& facts) {
  // The CPU's last branch records come with the hardware cycle counter, and
  // the kernel says how many it keeps.
  if (callGraph.kind == CallGraphKind::Lbr &&
      (!facts.hardwareCycles ||
       ::access("/sys/bus/event_source/devices/cpu/caps/branches", F_OK) != 0)) {
    say("-callgraph lbr needs the CPU's last branch records, which this machine does not offer "
        "(use fp or dwarf)");
    return std::nullopt;
  }
  return callGraphText(callGraph);
}

// Memory mode with a DWARF call graph: each sample carries a copy of its
// stack, and a short span is told at the start rather than found in the
// report.
void warnOfShortSpan(const CallGraph& callGraph, Keeping& keeping) {
  if (keeping.mode != RecordingMode::Memory || callGraph.kind != CallGraphKind::Dwarf)
    return;
  const std::uint64_t rate = expectedBytesPerCpuSecond(callGraph, kCpuSampleRate);
  const double seconds = static_cast<double>(keeping.ringBytes) / static_cast<double>(rate);
  if (seconds >= kShortSpanSeconds)
    return;
  char text[320];
  std::snprintf(text, sizeof text,
                "memory mode: with dwarf call graphs (%u bytes of stack a sample) a busy CPU "
                "fills its ring of %s in about %.0f s: -buffersize a larger ring, a smaller "
                "dwarf,BYTES, or -filemode keeps longer",
                callGraph.stackBytes, byteSizeText(keeping.ringBytes).c_str(), seconds);
  keeping.notes.push_back(text);
}

void announce(const RecordingState& state, const EventPlan& plan) {
  tell("recording with perf (pid " + std::to_string(state.perf.pid) + ")");
  for (const auto& description : plan.descriptions)
    tell("  " + description);
  tell("  " + keepingDescription(state));
  if (state.flight)
    tell("  a flight recording: -snapshot PATH writes out what the rings hold and recording goes "
         "on");
  tell("  ends by itself at " + utcTime(state.endsAt) + " unless stopped");
  for (const auto& note : state.notes)
    tell("note: " + note);
}

} // namespace

int runStart(const StartRequest& request) {
  const auto perfPath = findPerf();
  if (!perfPath) {
    say("perf was not found: install linux-perf (apt-get install linux-perf)");
    return kExitPerfMissing;
  }
  const auto systems = tracepointSystems(request.profiles);
  if (const auto problem = recordingPermissionProblem(!systems.empty()); !problem.empty()) {
    say(problem);
    return kExitNotPermitted;
  }
  int exitCode = kExitOk;
  auto locked = lockState(kLockWait, exitCode);
  if (!locked)
    return exitCode;
  if (const auto refused = clearEarlierRecording(*locked))
    return *refused;
  const Workspace& workspace = locked->workspace;

  auto keeping = planKeeping(workspace, request.options);
  if (!keeping)
    return kExitFailed;
  const MachineFacts facts = probeMachine(systems);
  auto plan = planEvents(request.profiles, facts);
  const auto callGraph = planCallGraph(request.options.callGraph, facts);
  if (!callGraph)
    return kExitFailed;
  plan.callGraph = *callGraph;
  warnOfShortSpan(request.options.callGraph, *keeping);
  ControlEnds ends;
  const auto id = makeRecordingFolder(workspace, ends);
  if (!id)
    return kExitFailed;
  if (keeping->mode == RecordingMode::Memory && !reserveRingRoom(workspace, *id, *keeping)) {
    ::close(ends.ack);
    ::close(ends.control);
    return failStart(workspace, *id);
  }
  auto snapshot = beginTaskSnapshot(workspace, *id, *perfPath, *keeping);
  std::string error;
  auto perf = launchPerf(workspace, *id, *perfPath, plan, *keeping, error);
  if (!perf) {
    say(error);
    return failStart(workspace, *id);
  }
  // Recorded before waiting, so that a start killed now leaves a perf that
  // the next command knows to end.
  RecordingState state = startingState(*id, *perf, request, plan, *keeping);
  if (!storeState(workspace.state.fd(), state, error))
    return abandonStart(workspace, *id, *perf, error);

  const auto activation = waitUntilActive(ends.ack, *perf, Clock::now() + kStartLimit);
  ::close(ends.ack);
  ::close(ends.control);
  if (activation != Activation::Active)
    return reportFailedStart(workspace, *id, *perf, activation);
  state.activeSinceNs = monotonicNs();
  finishTaskSnapshot(snapshot, state);
  state.phase = Phase::Recording;
  if (!storeState(workspace.state.fd(), state, error))
    return abandonStart(workspace, *id, *perf, error);
  // Without its warden a recording whose host dies would never end.
  const int folderFd =
      ::openat(workspace.spool.fd(), id->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0)
    return abandonStart(workspace, *id, *perf,
                        "cannot open the recording's folder for its warden: " +
                            std::string(std::strerror(errno)));
  const bool watched = startWarden({state.perf, folderFd, state.endsAt, state.reserveBytes}, error);
  ::close(folderFd);
  if (!watched)
    return abandonStart(workspace, *id, *perf, error);
  announce(state, plan);
  return kExitOk;
}

} // namespace ovk::recorder
