// -stop: ends perf, waits for its data and places the report beside its notes
// and its symbol archive.
#include "actions/RecorderCommands.h"

#include "actions/ReportWriting.h"
#include "cli/RecorderExitCodes.h"
#include "perf/PerfData.h"
#include "perf/PerfDataScan.h"
#include "perf/PerfProcess.h"
#include "recording/FlightDump.h"
#include "recording/RecordingWarden.h"
#include "recording/Workspace.h"

#include <time.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

// perf writes its data at the stop, longer the longer it recorded.
constexpr auto kStopLimit = std::chrono::minutes(30);

// A stop that fails before perf is asked to end loses nothing.
int keepRecording(const std::string& error) {
  say(error + "; the recording goes on");
  return kExitFailed;
}

// Asks perf to end and waits for its data. Nothing when it ended; else the
// exit code, with the reason said.
std::optional<int> endPerf(const Workspace& workspace, RecordingState& state,
                           const std::optional<PerfProcess>& perf, Placements& placements) {
  std::string error;
  if (state.phase == Phase::Recording) {
    state.phase = Phase::Stopping;
    if (!storeState(workspace.state.fd(), state, error)) {
      placements.report.discard();
      return keepRecording(error);
    }
  }
  // The room held since the start is what the rings are written into.
  ::unlink(workspace.file(state.recordingId, kRingRoomFile).c_str());
  perf->interrupt();
  if (!perf->waitForExit(Clock::now() + kStopLimit)) {
    discardRecording(workspace, state, perf);
    say("perf did not finish writing its data within " +
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kStopLimit).count()) +
        " minutes; the recording was discarded");
    return kExitFailed;
  }
  return std::nullopt;
}

std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether perf's data can make a report; a file perf never finished is
// repaired up to its last whole record. Memory mode's rings are written
// only when perf ends cleanly: a perf killed leaves nothing of them.
bool usableData(const Workspace& workspace, const RecordingState& state, Ending& ending,
                std::string& why) {
  settleFlightData(workspace, state);
  const std::string dataPath = workspace.file(state.recordingId, kDataFile);
  if (checkPerfDataFile(dataPath) == PerfDataStatus::Complete)
    return true;
  if (state.mode == RecordingMode::Memory) {
    why = "perf ended without writing out its rings";
    return false;
  }
  if (!repairPerfDataFile(dataPath, why))
    return false;
  ending.notes.push_back("perf did not finish its data (killed, or its disk full): the report "
                         "holds its records up to the last whole one, without the sections perf "
                         "writes at its end (build ids, the machine's description)");
  return true;
}

// A recording whose perf ended before the stop: says why in `ending`, or,
// when what perf wrote is unusable, discards it, says so and returns false.
bool takeEarlyEnding(const Workspace& workspace, const RecordingState& state, Ending& ending) {
  const std::string warden = wardenEnding(workspace.folder(state.recordingId));
  const std::string cause = !warden.empty() ? warden
                                            : "perf (pid " + std::to_string(state.perf.pid) +
                                                  ") ended on its own before the stop (" +
                                                  perfLastWords(workspace, state) + ")";
  ending.notes.push_back(cause + "; the report holds what it recorded until then");
  ending.complaint = ending.notes.back();
  ending.result = kExitPerfEnded;
  std::string why;
  if (usableData(workspace, state, ending, why))
    return true;
  say("the recording was lost: " + cause + ", and " + why);
  discardRecording(workspace, state, std::nullopt);
  return false;
}

} // namespace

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
  if (state.phase == Phase::Starting || state.phase == Phase::Cancelling) {
    const std::string what = describeLeftover(workspace, state, perf.has_value());
    discardRecording(workspace, state, perf);
    say("no recording is in progress (cleared " + what + ")");
    return kExitNotRecording;
  }
  // perf gone before any stop asked it to end: whatever it wrote is all
  // there is. The warden ends a recording at its lifetime or on a full
  // disk, and says so; anything else ended it on its own.
  const bool endedEarly = state.phase == Phase::Recording && !perf;
  Ending ending;
  if (endedEarly && !takeEarlyEnding(workspace, state, ending))
    return kExitPerfEnded;

  // A bad path, or a report folder that takes no file, loses nothing.
  std::string error;
  auto placements = planReportPlacements(request.reportPath, request.skipSymbols, error);
  if (!placements || !reserveReportFiles(workspace, state, *placements, error))
    return keepRecording(error);
  if (perf)
    if (const auto failed = endPerf(workspace, state, perf, *placements))
      return *failed;
  // Without a perf to end, the last sample is the best end there is.
  ending.stoppedNs = perf ? monotonicNs() : 0;
  if (state.flight)
    ending.notes.push_back(flightSpanNote(state));
  std::string why;
  if (!endedEarly && !usableData(workspace, state, ending, why)) {
    const auto summary = workspace.perfLog(state.recordingId);
    discardRecording(workspace, state, std::nullopt);
    say("the recording was lost: " + why + " (" +
        (summary.failure.empty() ? std::string("it left no message") : summary.failure) + ")");
    return kExitPerfEnded;
  }
  return placeFinishedReport(workspace, state, *placements, ending);
}

} // namespace ovk::recorder
