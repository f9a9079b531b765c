// -status: says what the state directory holds; changes nothing.
#include "RecorderCommands.h"

#include "ExitCodes.h"
#include "Workspace.h"

#include <ctime>
#include <sys/stat.h>

namespace ovk::recorder {

namespace {

// A status waits less than the other actions: it only reads.
constexpr auto kStatusLockWait = std::chrono::seconds(5);

// Phase::Recording alone does not prove that perf still runs: perf can end without the stored
// state changing. That case returns kExitPerfEnded rather than kExitNotRecording, because its data
// may still be worth a -stop.
int tellRecording(const Workspace& workspace, const RecordingState& state, bool perfRunning) {
  if (!perfRunning) {
    tell("no recording is in progress: found " + describeLeftover(workspace, state, false) +
         "; -stop places what perf wrote if it finished its data, -cancel or -start clears it");
    return kExitPerfEnded;
  }
  // Zeroed first because the result of stat is ignored: a data file that is not there yet shows as
  // 0 MiB. The division below rounds down, so 1,572,864 bytes show as 1 MiB.
  struct stat data {};
  ::stat(workspace.file(state.recordingId, kDataFile).c_str(), &data);
  // Counts from when runStart stored its first state, before perf acknowledged the enable, so it
  // includes that wait.
  const auto seconds = static_cast<std::int64_t>(std::time(nullptr)) - state.startedAt;
  tell("a recording is in progress: profiles " + joined(state.profiles, " ") + ", perf pid " +
       std::to_string(state.perf.pid) + ", since " + utcTime(state.startedAt) + " (" +
       std::to_string(seconds) + " s), " + std::to_string(data.st_size / (1024 * 1024)) +
       " MiB of data so far");
  for (const auto& note : state.notes)
    tell("note: " + note);
  return kExitOk;
}

int tellInterruptedStop(const Workspace& workspace, const RecordingState& state, bool perfRunning) {
  if (perfRunning) {
    tell("a stop was interrupted while perf pid " + std::to_string(state.perf.pid) +
         " was ending: -stop PATH places its report, -cancel discards it");
    return kExitOk;
  }
  // Checked only once perf is gone, since a perf that is still ending may not have finished its
  // file. Complete data means -stop can still place the report, hence kExitOk.
  if (checkPerfDataFile(workspace.file(state.recordingId, kDataFile)) == PerfDataStatus::Complete) {
    tell("a stop was interrupted after perf had written its data: -stop PATH places the "
         "report, -cancel discards it");
    return kExitOk;
  }
  tell("no recording is in progress: a stop was interrupted and perf's data is incomplete; "
       "-cancel or -start clears it");
  return kExitPerfEnded;
}

} // namespace

// The lock is held until return, so the state, perf and the files are looked at under one lock.
int runStatus() {
  int exitCode = kExitOk;
  auto locked = lockState(kStatusLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  // An unreadable state also arrives as no state; it changes the message but not the exit code,
  // and is left in place.
  if (!locked->state) {
    tell(locked->unreadable
             ? "no recording is in progress (the recording state is unreadable: " +
                   locked->unreadableBecause + "; the next start or cancel clears it)"
             : "no recording is in progress");
    return kExitNotRecording;
  }
  const RecordingState& state = *locked->state;
  const auto perf = PerfProcess::attach(state.perf);
  tell("state: " + workspace.state.path() + ", data: " + workspace.folder(state.recordingId));
  switch (state.phase) {
  case Phase::Recording:
    return tellRecording(workspace, state, perf.has_value());
  case Phase::Stopping:
    return tellInterruptedStop(workspace, state, perf.has_value());
  // runStart stores Starting and replaces it under the same lock, so finding it here means that
  // start never completed.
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
