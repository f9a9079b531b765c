/*
 * Carries out the start, stop, cancel and status commands of a recorder whose perf keeps running
 * between separate invocations. What passes from one command to the next is a state file, with the
 * phase, perf's identity and the recording id, and a spool folder with perf's data, log and fifos.
 * Each command goes through lockState before it touches either. Stop and cancel store their phase
 * before they end perf, and start stores one before it waits for perf, so a command killed midway
 * leaves something the next one can recognise and then finish or clear.
 */
#include "RecorderCommands.h"

#include "ExitCodes.h"
#include "MachineProbe.h"
#include "PerfData.h"
#include "PerfProcess.h"
#include "RecordingState.h"
#include "ReportPlacement.h"
#include "StateDirectory.h"
#include "SymbolArchive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovk::recorder {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time limits. A start waits for perf to enable its events (about a third of
// a second); a stop for perf to write its data, which grows with the length
// of the recording; a killed perf ends at once.
constexpr auto kLockWait = 15min;
// Much shorter than the wait of the commands that change something: status gives up with an error
// instead of hanging behind a long stop.
constexpr auto kStatusLockWait = 5s;
// Must stay in whole seconds, because runStart prints its count() followed by "s".
constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 30min;
constexpr auto kArchiveLimit = 30min;
// Bounds the wait for a killed perf, both when a recording is discarded and when a start has timed
// out.
constexpr auto kKillLimit = 10s;

// A recording's folder in the spool.
constexpr const char* kDataFile = "perf.data";
constexpr const char* kLogFile = "perf.log";
constexpr const char* kControlFifo = "control";
constexpr const char* kAckFifo = "ack";
constexpr const char* kBuildIdCache = "buildid";
constexpr const char* kArchiveFile = "symbols.tar.bz2";

// Errors and diagnostics go to stderr with the program's name; results go to stdout through tell,
// so a caller can read the two apart.
void say(const std::string& line) {
  std::fprintf(stderr, "ovk-recorder: %s\n", line.c_str());
}
void tell(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
}

// The two directories live in different places: the state in runtime storage, which a reboot
// empties, and the spool on disk, since a recording can grow large. An id is the name of a folder
// directly inside the spool.
struct Workspace {
  PrivateDirectory state;
  PrivateDirectory spool;

  std::string folder(const std::string& id) const { return spool.path() + "/" + id; }
  std::string file(const std::string& id, const char* name) const {
    return folder(id) + "/" + name;
  }
};

// Each directory is the first usable one of its candidates. If either cannot be had, the command
// gets nothing and `error` holds the reason.
std::optional<Workspace> openWorkspace(std::string& error) {
  auto state = PrivateDirectory::openFirst(
      stateDirectoryCandidates(::geteuid(), std::getenv("XDG_RUNTIME_DIR")), error);
  if (!state)
    return std::nullopt;
  auto spool = PrivateDirectory::openFirst(spoolDirectoryCandidates(::geteuid()), error);
  if (!spool)
    return std::nullopt;
  return Workspace{std::move(*state), std::move(*spool)};
}

// A file that is missing or cannot be opened gives an empty string, so a perf that never wrote a
// log is handled like one with an empty log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string utcTime(std::int64_t unixTime) {
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  // The result takes 23 characters and the ending null for a four-digit year; time 0 gives
  // "1970-01-01 00:00:00 UTC".
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The separator is added once there is text before it, so {"a", "b"} with " " gives "a b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items)
    text += (text.empty() ? "" : separator) + item;
  return text;
}

void removeRecordingFolder(const Workspace& workspace, const std::string& id) {
  // Only names this program makes: the state file is ours, but a recursive
  // removal is not the place to trust it further than that.
  if (!isRecordingId(id))
    return;
  // The error code overload keeps a failed removal from throwing. What could not be removed stays
  // in the spool, and a later sweep tries again.
  std::error_code ec;
  std::filesystem::remove_all(workspace.folder(id), ec);
}

// Folders and perf processes no state names any more: left by a reboot (the
// state lives in runtime storage, the spool on disk) or by a command killed
// at the wrong moment.
void sweepLeftovers(const Workspace& workspace, const std::string& keepId, std::int64_t keepPid) {
  // Stray perf processes go first, so that none is still writing into a folder removed below. The
  // callers here pass an empty id and pid 0, which spares nothing; that is right only under the
  // lock and once no live recording is left.
  for (const auto pid : strayPerfProcesses(workspace.spool.path(), keepPid))
    killStrayPerf(pid, workspace.spool.path());
  DIR* dir = ::opendir(workspace.spool.path().c_str());
  if (dir == nullptr)
    return;
  // Names are collected before anything is deleted, because changing a directory while readdir
  // walks it may make entries be skipped or repeated.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir))
    if (isRecordingId(entry->d_name) && keepId != entry->d_name)
      stale.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& id : stale)
    removeRecordingFolder(workspace, id);
}

// Ends whatever `state` left running and removes all of it: perf, the files
// a stop put beside a report, the spool folder, the state file. False when
// perf would not end.
bool discardRecording(const Workspace& workspace, const RecordingState& state,
                      const std::optional<PerfProcess>& perf) {
  // An empty `perf` means there is no process left to end. When a killed perf does not go within
  // kKillLimit, the state and the files stay as they are, so a later command still knows the pid
  // and can try again.
  if (perf) {
    perf->kill();
    if (!perf->waitForExit(Clock::now() + kKillLimit))
      return false;
  }
  for (const auto& file : state.temporaryFiles)
    ::unlink(file.c_str());
  // The state goes before the folder, whose removal takes a while: killed in
  // between, this leaves a folder no state names, which the next start or
  // cancel sweeps away, rather than a state naming data that is gone.
  removeState(workspace.state.fd());
  removeRecordingFolder(workspace, state.recordingId);
  return true;
}

// Reads the log in the recording's folder, so it has to be called before discardRecording removes
// that folder.
std::string perfLastWords(const Workspace& workspace, const RecordingState& state) {
  const auto summary = summarizePerfLog(readFile(workspace.file(state.recordingId, kLogFile)));
  return summary.failure.empty() ? std::string("it left no message")
                                 : "its last words: " + summary.failure;
}

// What a state whose command or perf is gone amounts to, for messages.
std::string describeLeftover(const Workspace& workspace, const RecordingState& state,
                             bool perfRunning) {
  const std::string perf = "perf (pid " + std::to_string(state.perf.pid) + ")";
  // Only the Recording text reads perf's log, and it takes for granted that perf is gone. Callers
  // therefore turn away a live recording first, or, as cancel does, use the text only when nothing
  // was live.
  switch (state.phase) {
  case Phase::Starting:
    return "a start that did not finish";
  case Phase::Recording:
    return "a recording whose " + perf + " ended on its own (" + perfLastWords(workspace, state) +
           ")";
  case Phase::Stopping:
    return std::string("a stop that did not finish") +
           (perfRunning ? ", with " + perf + " still ending" : "");
  case Phase::Cancelling:
    return "a cancel that did not finish";
  }
  return "a recording";
}

enum class Activation { Active, Exited, TimedOut };

// Waits for perf's answer to the "enable" written into its control fifo:
// once perf acknowledges it, its events are enabled on every CPU.
Activation waitUntilActive(int ackFd, const PerfProcess& perf, Clock::time_point deadline) {
  // Kept across reads, since the fifo may deliver the answer in pieces: "a" and then "ck\n" is
  // still recognised.
  std::string answer;
  pollfd fds[2] = {{ackFd, POLLIN, 0}, {perf.pollFd(), POLLIN, 0}};
  for (;;) {
    // Worked out anew on each round, so interrupted polls and partial answers do not extend the
    // limit. Less than a millisecond left rounds down to 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return Activation::TimedOut;
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    // Only an interrupted poll is retried. After another failure nothing more can be learned from
    // the descriptors, so perf itself is asked whether it has exited.
    if (r < 0 && errno != EINTR)
      return perf.hasExited() ? Activation::Exited : Activation::TimedOut;
    if (r <= 0)
      continue;
    // The answer is looked at before perf's exit: if both are ready in the same round, an
    // acknowledgement that has arrived still counts as Active.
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

// Undoes a start: folder, state file and exit code in one call. perf must be gone by now, or never
// have been launched, because afterwards no state names it.
int failStart(const Workspace& workspace, const std::string& id) {
  removeRecordingFolder(workspace, id);
  removeState(workspace.state.fd());
  return kExitFailed;
}

std::vector<std::string> perfRecordArguments(const Workspace& workspace, const std::string& id,
                                             const EventPlan& plan) {
  // --buildid-dir is an option of perf itself and so stands before "record". It points into the
  // recording's folder, so the cache goes away with the recording and the user's own cache stays
  // untouched. -a records all CPUs and -g adds call chains.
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

// What a command holds while it works. Each command keeps it in a local variable until it returns,
// so the directories, the lock and the state that was read share one lifetime.
struct LockedState {
  Workspace workspace;
  // Declared after the workspace, and therefore released before the directories are closed.
  StateLock lock;
  std::optional<RecordingState> state;
  /// A state file exists but could not be read (`unreadable` says why).
  bool unreadable = false;
  std::string unreadableBecause;
};

// An unreadable state names no process that could still be trusted: it is
// removed, and the sweep for stray perf processes ends whatever it named.
void dropUnreadableState(const Workspace& workspace) {
  // The state goes first; the sweep then finds perf by the spool path, as there is no pid to go
  // by.
  removeState(workspace.state.fd());
  sweepLeftovers(workspace, "", 0);
}

// Opens the directories, takes the lock and reads the state.
std::optional<LockedState> lockState(Clock::duration wait, int& exitCode) {
  std::string error;
  auto workspace = openWorkspace(error);
  if (!workspace) {
    say(error);
    exitCode = kExitFailed;
    return std::nullopt;
  }
  // The state is read only once the lock is held, so it cannot be one that another command is
  // halfway through changing.
  auto lock = StateLock::acquire(workspace->state, Clock::now() + wait, error);
  if (!lock) {
    say(error);
    exitCode = kExitFailed;
    return std::nullopt;
  }
  bool present = false;
  error.clear();
  auto state = loadState(workspace->state.fd(), present, error);
  // Three outcomes leave here: no state file, a state that was read, and a file that is present
  // but gave no state. Only the last sets `unreadable`; its reason is the text loadState left.
  const bool unreadable = present && !state;
  return LockedState{std::move(*workspace), std::move(*lock), std::move(state), unreadable,
                     unreadable ? error : std::string()};
}

} // namespace

// Clears what earlier commands left, launches perf with its events disabled, and returns once perf
// has acknowledged the "enable" or the start has failed. On success perf runs on after this
// process ends.
int runStart(const StartRequest& request) {
  const auto perfPath = findPerf();
  if (!perfPath) {
    say("perf was not found: install linux-perf (apt-get install linux-perf)");
    return kExitPerfMissing;
  }
  // The permission check learns whether the chosen profiles need tracepoints. It and the search
  // for perf come before the lock, so a machine that cannot record is refused without a wait and
  // without touching an earlier recording.
  const auto systems = tracepointSystems(request.profiles);
  if (const auto problem = recordingPermissionProblem(!systems.empty()); !problem.empty()) {
    say(problem);
    return kExitNotPermitted;
  }
  int exitCode = kExitOk;
  auto locked = lockState(kLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (locked->unreadable) {
    say("discarded an unreadable recording state (" + locked->unreadableBecause + ")");
    dropUnreadableState(workspace);
  }
  if (locked->state) {
    const auto& previous = *locked->state;
    const auto perf = PerfProcess::attach(previous.perf);
    // Only a Recording phase with a live perf is a recording. As the lock is held here, a
    // Starting, Stopping or Cancelling phase means that its command is gone, so such a state is
    // cleared even if its perf still runs.
    if (previous.phase == Phase::Recording && perf) {
      say("a recording is already in progress");
      return kExitAlreadyRecording;
    }
    // Said before the discard, because the description may quote the log that the discard deletes.
    say("cleared " + describeLeftover(workspace, previous, perf.has_value()));
    if (!discardRecording(workspace, previous, perf)) {
      say("perf (pid " + std::to_string(previous.perf.pid) +
          ") of the earlier recording does not end");
      return kExitFailed;
    }
  }
  sweepLeftovers(workspace, "", 0);

  const auto plan = planEvents(request.profiles, probeMachine(systems));
  // mkdtemp replaces the six X in place and makes the folder for this user alone. The name after
  // the last slash becomes the recording id: ".../rec-a1B2c3" gives "rec-a1B2c3".
  std::string folder = workspace.spool.path() + "/rec-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    say("cannot make a recording folder in " + workspace.spool.path() + ": " +
        std::strerror(errno));
    return kExitFailed;
  }
  const std::string id = folder.substr(folder.rfind('/') + 1);
  if (::mkfifo(workspace.file(id, kControlFifo).c_str(), 0600) != 0 ||
      ::mkfifo(workspace.file(id, kAckFifo).c_str(), 0600) != 0) {
    say(std::string("cannot make perf's control fifos: ") + std::strerror(errno));
    return failStart(workspace, id);
  }
  // Both ends opened before perf: the acknowledgement end without blocking
  // (perf opens it for writing and would block without a reader), the
  // control end for reading and writing so the "enable" waits in the fifo
  // until perf reads it.
  const int ackFd = ::open(workspace.file(id, kAckFifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int controlFd = ::open(workspace.file(id, kControlFifo).c_str(), O_RDWR | O_CLOEXEC);
  if (ackFd < 0 || controlFd < 0 || ::write(controlFd, "enable\n", 7) != 7) {
    say(std::string("cannot open perf's control fifos: ") + std::strerror(errno));
    return failStart(workspace, id);
  }

  std::string error;
  auto perf = PerfProcess::launch({*perfPath, perfRecordArguments(workspace, id, plan),
                                   workspace.folder(id), workspace.file(id, kLogFile)},
                                  error);
  if (!perf) {
    say(error);
    return failStart(workspace, id);
  }
  RecordingState state;
  state.phase = Phase::Starting;
  state.perf = perf->identity();
  state.recordingId = id;
  // Taken right after the launch, not at the acknowledgement; status and the notes both count from
  // here.
  state.startedAt = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto profile : request.profiles)
    state.profiles.emplace_back(profileName(profile));
  // Kept in the state because stop runs as another process, which writes these lines into the
  // notes without planning the events again.
  state.descriptions = plan.descriptions;
  state.notes = plan.notes;
  // Recorded before waiting, so that a start killed now leaves a perf that
  // the next command knows to end.
  if (!storeState(workspace.state.fd(), state, error)) {
    say(error);
    // Without a stored state no later command could find this perf through it, so perf must not
    // outlive the failure.
    perf->kill();
    perf->reapChild();
    return failStart(workspace, id);
  }

  const auto activation = waitUntilActive(ackFd, *perf, Clock::now() + kStartLimit);
  ::close(ackFd);
  ::close(controlFd);
  if (activation == Activation::Active) {
    // From here on the recording counts as real: the next start refuses to run and a stop will
    // place its data.
    state.phase = Phase::Recording;
    if (!storeState(workspace.state.fd(), state, error)) {
      say(error);
      perf->kill();
      perf->reapChild();
      return failStart(workspace, id);
    }
    tell("recording with perf (pid " + std::to_string(state.perf.pid) + ")");
    for (const auto& description : plan.descriptions)
      tell("  " + description);
    for (const auto& note : plan.notes)
      tell("note: " + note);
    return kExitOk;
  }
  // Only after a timeout can perf still be alive. It has to end before its status is collected and
  // its folder removed.
  if (activation == Activation::TimedOut) {
    perf->kill();
    perf->waitForExit(Clock::now() + kKillLimit);
  }
  const int status = perf->reapChild();
  // Read before failStart deletes the folder with the log in it; the messages below use this copy.
  const auto summary = summarizePerfLog(readFile(workspace.file(id, kLogFile)));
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

namespace {

// Builds the text placed beside the report. `captured` may be empty, and its line is then left
// out; `extraNotes` follow the notes that were stored at the start.
std::string notesText(const RecordingState& state, const std::string& reportName,
                      const std::string& captured, const std::string& symbols,
                      const std::vector<std::string>& extraNotes) {
  std::string text = "Recorded by ovk-recorder with Linux perf.\n";
  text += "Report: " + reportName + ", in perf's own data format; read it with\n";
  text += "  perf report -i " + reportName + "\n  perf script -i " + reportName + "\n";
  text += "Started: " + utcTime(state.startedAt) + "\n";
  text += "Stopped: " + utcTime(static_cast<std::int64_t>(std::time(nullptr))) + "\n";
  text += "Profiles: " + joined(state.profiles, " ") + "\n";
  text += "Recorded:\n";
  for (const auto& description : state.descriptions)
    text += "  " + description + "\n";
  if (!captured.empty())
    text += "perf: " + captured + "\n";
  text += "Symbols: " + symbols + "\n";
  std::vector<std::string> notes = state.notes;
  notes.insert(notes.end(), extraNotes.begin(), extraNotes.end());
  if (!notes.empty()) {
    text += "Notes:\n";
    for (const auto& note : notes)
      text += "  " + note + "\n";
  }
  return text;
}

} // namespace

// Ends perf, checks its data, and places the notes, the symbol archive and the report. Until perf
// is interrupted, a failure leaves the recording running; after the data is complete, a failure to
// place it keeps state and folder, so that the stop can be repeated.
int runStop(const StopRequest& request) {
  int exitCode = kExitOk;
  auto locked = lockState(kLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (locked->unreadable) {
    dropUnreadableState(workspace);
    say("no recording is in progress (an unreadable recording state was discarded: " +
        locked->unreadableBecause + ")");
    return kExitNotRecording;
  }
  if (!locked->state) {
    say("no recording is in progress");
    return kExitNotRecording;
  }
  RecordingState state = *locked->state;
  auto perf = PerfProcess::attach(state.perf);
  // Neither phase has data worth placing: a start was never confirmed, and a cancel had already
  // decided to drop it.
  if (state.phase == Phase::Starting || state.phase == Phase::Cancelling) {
    const std::string what = describeLeftover(workspace, state, perf.has_value());
    discardRecording(workspace, state, perf);
    say("no recording is in progress (cleared " + what + ")");
    return kExitNotRecording;
  }
  const std::string dataPath = workspace.file(state.recordingId, kDataFile);
  // perf gone before any stop asked it to end: whatever it wrote is all
  // there is, and may be nothing usable.
  const bool endedEarly = state.phase == Phase::Recording && !perf;
  // Fetched now, since the log is gone by the time the closing message is printed.
  std::string lastWords = endedEarly ? perfLastWords(workspace, state) : "";
  // perf's early end alone does not lose the recording. If its data is complete, the stop goes on
  // and places it, and the result is kExitPerfEnded instead of kExitOk.
  if (endedEarly && checkPerfDataFile(dataPath) != PerfDataStatus::Complete) {
    say("the recording was lost: perf (pid " + std::to_string(state.perf.pid) +
        ") ended on its own before the stop, without finishing its data (" + lastWords + ")");
    discardRecording(workspace, state, std::nullopt);
    return kExitPerfEnded;
  }

  // Where everything goes, known (and the report's folder proven writable)
  // before perf is asked to end: a bad path loses nothing.
  std::string error;
  auto report = Placement::plan(request.reportPath, error);
  if (!report) {
    say(error + "; the recording goes on");
    return kExitFailed;
  }
  // Both names are built from the report's final path: /a/r.data gives /a/r.data.notes.txt and
  // /a/r.data.tar.bz2.
  auto notes = Placement::plan(report->finalPath() + ".notes.txt", error);
  std::optional<Placement> archive;
  if (!request.skipSymbols)
    archive = Placement::plan(report->finalPath() + ".tar.bz2", error);
  if (!notes || (!request.skipSymbols && !archive)) {
    say(error + "; the recording goes on");
    return kExitFailed;
  }
  // Files an interrupted stop left beside another report go now.
  for (const auto& file : state.temporaryFiles)
    ::unlink(file.c_str());
  // The temporary names are stored before the first of these files is created. A stop killed at a
  // later point thus leaves their names in the state, and the next command can remove them.
  state.temporaryFiles = {report->temporaryPath(), notes->temporaryPath()};
  if (archive)
    state.temporaryFiles.push_back(archive->temporaryPath());
  if (!storeState(workspace.state.fd(), state, error)) {
    say(error + "; the recording goes on");
    return kExitFailed;
  }
  if (!report->create(error)) {
    report->discard();
    // Nothing was left beside the report, so the stored list is emptied again and the state is as
    // it was before this stop.
    state.temporaryFiles.clear();
    storeState(workspace.state.fd(), state, error);
    say(error + "; the recording goes on");
    return kExitFailed;
  }

  if (perf) {
    // A repeated stop finds the phase already at Stopping and goes straight to ending perf.
    // Storing the phase before the interrupt lets later commands tell a perf that was asked to end
    // from one that ended on its own.
    if (state.phase == Phase::Recording) {
      state.phase = Phase::Stopping;
      if (!storeState(workspace.state.fd(), state, error)) {
        report->discard();
        say(error + "; the recording goes on");
        return kExitFailed;
      }
    }
    perf->interrupt();
    if (!perf->waitForExit(Clock::now() + kStopLimit)) {
      discardRecording(workspace, state, perf);
      say("perf did not finish writing its data within " +
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kStopLimit).count()) +
          " minutes; the recording was discarded");
      return kExitFailed;
    }
  }
  // Read only after perf is gone, when the log holds its closing lines as well.
  const auto summary = summarizePerfLog(readFile(workspace.file(state.recordingId, kLogFile)));
  // Checked for a repeated stop too, where perf may have ended after the earlier stop was killed
  // and without finishing the file.
  if (checkPerfDataFile(dataPath) != PerfDataStatus::Complete) {
    discardRecording(workspace, state, std::nullopt);
    say("the recording was lost: perf did not finish writing its data (" +
        (summary.failure.empty() ? std::string("it left no message") : summary.failure) + ")");
    return kExitPerfEnded;
  }

  const std::string reportName = std::filesystem::path(report->finalPath()).filename().string();
  // perf names the file it wrote; the caller knows it by the report's name.
  std::string captured = summary.captured;
  // With a report named r.data, the spool path ending in /perf.data inside perf's message becomes
  // r.data. A message that does not contain the path stays unchanged.
  if (const auto at = captured.find(dataPath); at != std::string::npos)
    captured.replace(at, dataPath.size(), reportName);
  std::vector<std::string> extraNotes;
  if (endedEarly)
    extraNotes.push_back("perf ended on its own before the stop (" + lastWords +
                         "); the report holds what it recorded until then");
  std::string symbols = "not collected (-skipPdbGen)";
  // Set before the archive is tried, so that its failure cannot hide that perf ended early.
  int result = endedEarly ? kExitPerfEnded : kExitOk;
  if (archive) {
    std::string archiveError;
    const auto outcome = makeSymbolArchive(
        {findPerf().value_or("perf"), dataPath, workspace.file(state.recordingId, kBuildIdCache),
         workspace.file(state.recordingId, kArchiveFile), workspace.folder(state.recordingId)},
        Clock::now() + kArchiveLimit, archiveError);
    const std::string archiveName = reportName + ".tar.bz2";
    if (outcome == ArchiveOutcome::Made) {
      symbols = archiveName + "; on the machine that reads the report, unpack it with\n  tar xf " +
                archiveName + " -C ~/.debug";
    } else if (outcome == ArchiveOutcome::NothingToArchive) {
      symbols = "none needed (no sample hit an object with a build id)";
      // An empty archive makes the commit below skip this file, while the notes and the report are
      // still placed.
      archive.reset();
    } else {
      symbols = "the archive could not be made (" + archiveError + ")";
      say("the symbol archive could not be made: " + archiveError);
      archive.reset();
      // A failed archive costs the exit code but not the report. kExitPerfEnded, if already set,
      // is kept.
      if (result == kExitOk)
        result = kExitFailed;
    }
  }

  // The report goes last: once it is there, so is everything beside it.
  const std::string text = notesText(state, reportName, captured, symbols, extraNotes);
  // The operands run from left to right and stop at the first failure, so the report is not placed
  // when its notes or archive could not be. The recording's state and folder are still there for
  // another try.
  if (!notes->commitText(text, error) ||
      (archive && !archive->commitFile(workspace.file(state.recordingId, kArchiveFile), error)) ||
      !report->commitFile(dataPath, error)) {
    say(error + "; the recording is kept: run -stop again with another path, or -cancel to "
                "discard it");
    return kExitFailed;
  }
  // Only now, with everything placed, may the spool folder go. perf has ended on each path that
  // leads here, so there is none to pass.
  discardRecording(workspace, state, std::nullopt);
  tell("report: " + report->finalPath() + (captured.empty() ? "" : " (" + captured + ")"));
  if (endedEarly)
    say("perf ended on its own before the stop (" + lastWords +
        "); the report holds what it recorded until then");
  return result;
}

// Throws away whatever the state names, in whichever phase it is. An unreadable state also counts
// as a successful cancel, while having no state at all gives kExitNotRecording.
int runCancel() {
  int exitCode = kExitOk;
  auto locked = lockState(kLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (locked->unreadable) {
    dropUnreadableState(workspace);
    tell("discarded an unreadable recording state (" + locked->unreadableBecause + ")");
    return kExitOk;
  }
  if (!locked->state) {
    say("no recording is in progress");
    return kExitNotRecording;
  }
  RecordingState state = *locked->state;
  const auto perf = PerfProcess::attach(state.perf);
  // Decides only the closing message. A perf still ending after an interrupted stop does not count
  // as live, so that case is reported as something cleared.
  const bool live = perf && (state.phase == Phase::Recording || state.phase == Phase::Starting);
  // Worked out before the phase is overwritten and the log deleted, as the text depends on both.
  const std::string what = describeLeftover(workspace, state, perf.has_value());
  // Marked first: a cancel killed from here on is finished by the next one.
  state.phase = Phase::Cancelling;
  std::string error;
  storeState(workspace.state.fd(), state, error);
  if (!discardRecording(workspace, state, perf)) {
    say("perf (pid " + std::to_string(state.perf.pid) + ") does not end");
    return kExitFailed;
  }
  sweepLeftovers(workspace, "", 0);
  tell(live ? "the recording was discarded" : "cleared " + what);
  return kExitOk;
}

// Reports and changes nothing: even an unreadable or left-over state stays for the next start or
// cancel. The exit code tells a recording or a resumable stop (kExitOk) from lost or unfinished
// ones.
int runStatus() {
  int exitCode = kExitOk;
  auto locked = lockState(kStatusLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (!locked->state) {
    tell(locked->unreadable
             ? "no recording is in progress (the recording state is unreadable: " +
                   locked->unreadableBecause + "; the next start or cancel clears it)"
             : "no recording is in progress");
    return kExitNotRecording;
  }
  const RecordingState& state = *locked->state;
  const auto perf = PerfProcess::attach(state.perf);
  const std::string pid = "perf pid " + std::to_string(state.perf.pid);
  tell("state: " + workspace.state.path() + ", data: " + workspace.folder(state.recordingId));
  switch (state.phase) {
  case Phase::Recording:
    if (perf) {
      // Zeroed first, so that a data file that cannot be examined is shown as 0 MiB. The division
      // below drops the remainder: 5242879 bytes, one short of 5 MiB, are shown as 4 MiB.
      struct stat data {};
      ::stat(workspace.file(state.recordingId, kDataFile).c_str(), &data);
      const auto seconds = static_cast<std::int64_t>(std::time(nullptr)) - state.startedAt;
      tell("a recording is in progress: profiles " + joined(state.profiles, " ") + ", " + pid +
           ", since " + utcTime(state.startedAt) + " (" + std::to_string(seconds) + " s), " +
           std::to_string(data.st_size / (1024 * 1024)) + " MiB of data so far");
      for (const auto& note : state.notes)
        tell("note: " + note);
      return kExitOk;
    }
    // Reached when the state says Recording but perf is gone. The same check as in stop then
    // decides whether its data can still be placed.
    tell("no recording is in progress: found " + describeLeftover(workspace, state, false) +
         "; -stop places what perf wrote if it finished its data, -cancel or -start clears it");
    return kExitPerfEnded;
  case Phase::Stopping:
    if (perf) {
      tell("a stop was interrupted while " + pid +
           " was ending: -stop PATH places its report, -cancel discards it");
      return kExitOk;
    }
    // With perf gone, the data file decides: a complete one can still be placed by another stop,
    // an incomplete one can only be cleared.
    if (checkPerfDataFile(workspace.file(state.recordingId, kDataFile)) ==
        PerfDataStatus::Complete) {
      tell("a stop was interrupted after perf had written its data: -stop PATH places the "
           "report, -cancel discards it");
      return kExitOk;
    }
    tell("no recording is in progress: a stop was interrupted and perf's data is incomplete; "
         "-cancel or -start clears it");
    return kExitPerfEnded;
  // Both phases share the message after the switch; the other two return inside their cases.
  case Phase::Starting:
  case Phase::Cancelling:
    break;
  }
  tell("no recording is in progress: found " +
       describeLeftover(workspace, state, perf.has_value()) +
       "; the next start or cancel clears it");
  return kExitNotRecording;
}

} // namespace ovk::recorder
