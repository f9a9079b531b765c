// -start: launches perf detached and returns once it records.
#include "actions/RecorderCommands.h"

#include "actions/StartKeeping.h"
#include "cli/RecorderExitCodes.h"
#include "perf/MachineProbe.h"
#include "perf/PerfCommandLine.h"
#include "perf/PerfControl.h"
#include "perf/RingFill.h"
#include "perf/RingSpan.h"
#include "perf/TaskSnapshot.h"
#include "profiles/Profiles.h"
#include "recording/RecordingWarden.h"
#include "recording/Workspace.h"

#include "io/UniqueFd.h"
#include "process/RunOutcome.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

// perf enables its events in about a third of a second.
constexpr auto kStartLimit = std::chrono::seconds(30);
// perf reads a busy machine's /proc in a fraction of a second.
constexpr auto kSnapshotLimit = std::chrono::seconds(30);
const std::string kSnapshotMissing = "memory mode: the processes running at the start that end "
                                     "before the stop stay unnamed (their snapshot failed: ";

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

std::optional<std::string> makeRecordingFolder(const Workspace& workspace, PerfControlEnds& ends) {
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
  if (!openPerfControl(workspace.file(id, kControlFifo), workspace.file(id, kAckFifo), ends)) {
    say(std::string("cannot open perf's control fifos: ") + std::strerror(errno));
    failStart(workspace, id);
    return std::nullopt;
  }
  return id;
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
  say("perf could not start recording (" + process::describeWaitStatus(status) +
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
  PerfControlEnds ends;
  const auto id = makeRecordingFolder(workspace, ends);
  if (!id)
    return kExitFailed;
  if (keeping->mode == RecordingMode::Memory && !reserveRingRoom(workspace, *id, *keeping))
    return failStart(workspace, *id);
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

  const auto activation =
      waitForActivation(ends.ack.get(), perf->handle(), Clock::now() + kStartLimit);
  ends = {};
  if (activation != Activation::Active)
    return reportFailedStart(workspace, *id, *perf, activation);
  state.activeSinceNs = monotonicNs();
  finishTaskSnapshot(snapshot, state);
  measureStartRate(*perf, state);
  if (auto warning = shortSpanWarning(state))
    state.notes.push_back(std::move(*warning));
  state.phase = Phase::Recording;
  if (!storeState(workspace.state.fd(), state, error))
    return abandonStart(workspace, *id, *perf, error);
  // Without its warden a recording whose host dies would never end.
  io::UniqueFd folderFd(
      ::openat(workspace.spool.fd(), id->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd)
    return abandonStart(workspace, *id, *perf,
                        "cannot open the recording's folder for its warden: " +
                            std::string(std::strerror(errno)));
  const bool watched =
      startWarden({state.perf, folderFd.get(), state.endsAt, state.reserveBytes}, error);
  folderFd.reset();
  if (!watched)
    return abandonStart(workspace, *id, *perf, error);
  announce(state, plan);
  return kExitOk;
}

} // namespace ovk::recorder
