// -start: launches perf detached and returns once it records.
#include "RecorderCommands.h"

#include "ExitCodes.h"
#include "MachineProbe.h"
#include "Profiles.h"
#include "Workspace.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

// perf enables its events in about a third of a second.
constexpr auto kStartLimit = std::chrono::seconds(30);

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

std::vector<std::string> perfRecordArguments(const Workspace& workspace, const std::string& id,
                                             const EventPlan& plan) {
  std::vector<std::string> arguments{"--buildid-dir", workspace.file(id, kBuildIdCache), "record",
                                     "-a", "-g"};
  for (const auto& event : plan.events) {
    arguments.push_back("-e");
    arguments.push_back(event);
  }
  // Launched with every event disabled, enabled through the control fifo:
  // its acknowledgement is the moment the recording is really on.
  arguments.insert(arguments.end(),
                   {"-D", "-1", "--control",
                    "fifo:" + workspace.file(id, kControlFifo) + "," + workspace.file(id, kAckFifo),
                    "-o", workspace.file(id, kDataFile)});
  return arguments;
}

RecordingState startingState(const std::string& id, const PerfProcess& perf,
                             const StartRequest& request, const EventPlan& plan) {
  RecordingState state;
  state.phase = Phase::Starting;
  state.perf = perf.identity();
  state.recordingId = id;
  state.startedAt = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto profile : request.profiles)
    state.profiles.emplace_back(profileName(profile));
  state.descriptions = plan.descriptions;
  state.notes = plan.notes;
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

  const auto plan = planEvents(request.profiles, probeMachine(systems));
  ControlEnds ends;
  const auto id = makeRecordingFolder(workspace, ends);
  if (!id)
    return kExitFailed;
  std::string error;
  auto perf = PerfProcess::launch({*perfPath, perfRecordArguments(workspace, *id, plan),
                                   workspace.folder(*id), workspace.file(*id, kLogFile)},
                                  error);
  if (!perf) {
    say(error);
    return failStart(workspace, *id);
  }
  // Recorded before waiting, so that a start killed now leaves a perf that
  // the next command knows to end.
  RecordingState state = startingState(*id, *perf, request, plan);
  if (!storeState(workspace.state.fd(), state, error))
    return abandonStart(workspace, *id, *perf, error);

  const auto activation = waitUntilActive(ends.ack, *perf, Clock::now() + kStartLimit);
  ::close(ends.ack);
  ::close(ends.control);
  if (activation != Activation::Active)
    return reportFailedStart(workspace, *id, *perf, activation);
  state.phase = Phase::Recording;
  if (!storeState(workspace.state.fd(), state, error))
    return abandonStart(workspace, *id, *perf, error);
  tell("recording with perf (pid " + std::to_string(state.perf.pid) + ")");
  for (const auto& description : plan.descriptions)
    tell("  " + description);
  for (const auto& note : plan.notes)
    tell("note: " + note);
  return kExitOk;
}

} // namespace ovk::recorder
