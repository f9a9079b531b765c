// -status: says what the state directory holds; changes nothing.
#include "actions/RecorderCommands.h"

#include "cli/RecorderExitCodes.h"
#include "perf/RingFill.h"
#include "perf/RingSpan.h"
#include "recording/FlightDump.h"
#include "recording/RecordingWarden.h"
#include "recording/Workspace.h"

#include <ctime>
#include <sys/stat.h>

namespace ovk::recorder {

namespace {

// A status waits less than the other actions: it only reads.
constexpr auto kStatusLockWait = std::chrono::seconds(5);

// Whether -stop can still make a report of what perf left: finished data, or
// a file-mode file cut short that the stop repairs.
bool placeable(const Workspace& workspace, const RecordingState& state) {
  const auto status = checkPerfDataFile(finishedDataPath(workspace, state));
  // Incomplete data counts only in file mode, because usableData in Stop.cpp repairs only
  // file-mode data and gives up on memory mode's.
  return status == PerfDataStatus::Complete ||
         (status == PerfDataStatus::Incomplete && state.mode == RecordingMode::File);
}

// A flight recording's snapshots, newest last.
void tellSnapshots(const RecordingState& state) {
  // Nanoseconds cut to whole seconds: 12,900,000,000 ns is told as 12 s.
  const std::int64_t sinceSeconds = (monotonicNow() - ringsFilledSinceNs(state)) / 1'000'000'000;
  tell("flight recording: " + std::to_string(state.snapshotCount) +
       " snapshots taken; the rings hold what came in the last " + std::to_string(sinceSeconds) +
       " s (at most about " + std::to_string(estimatedRingSeconds(state)) + " s)");
  // The state may list fewer snapshots than were taken; the count above still covers the earlier
  // ones.
  if (state.snapshotCount > state.snapshots.size())
    tell("  (the last " + std::to_string(state.snapshots.size()) + " are listed)");
  for (const auto& snapshot : state.snapshots)
    tell("snapshot " + std::to_string(snapshot.number) + ": " + utcTime(snapshot.takenAt) + " " +
         snapshot.reportPath);
}

// The recording with the rate its rings took so far, read from perf's rings:
// later and over longer than the start's first second.
RecordingState withRateSoFar(const RecordingState& state, const PerfProcess& perf) {
  // Works on a copy, so the fresh rate serves this answer alone and the recorded state stays as it
  // was.
  RecordingState live = state;
  std::string error;
  // A failed read is not reported: `fill` stays empty, the rate becomes 0 and the rate already in
  // the state is kept.
  const auto fill = state.mode == RecordingMode::Memory ? readRingFill(perf, state.ringBytes, error)
                                                        : std::nullopt;
  const std::int64_t over = monotonicNow() - state.activeSinceNs;
  const double rate = fill ? busiestRingRate(*fill, static_cast<double>(over) / 1e9) : 0;
  // A rate below 1 would be cut to 0 by the cast to an integer, so the earlier measurement stays
  // in place.
  if (rate >= 1) {
    live.measuredRate = static_cast<std::uint64_t>(rate);
    live.measuredOverMs = static_cast<std::uint64_t>(over / 1'000'000);
  }
  return live;
}

// Answers for a state whose phase is Recording. That phase alone does not prove perf is alive, so
// the missing `perf` is dealt with first; past that point it can be dereferenced.
int tellRecording(const Workspace& workspace, const RecordingState& recorded,
                  const std::optional<PerfProcess>& perf) {
  if (!perf) {
    const RecordingState& state = recorded;
    // The warden's own account of the ending wins; describeLeftover is asked only when the warden
    // left no words.
    const std::string warden = wardenEnding(workspace.folder(state.recordingId));
    const std::string what = !warden.empty() ? warden : describeLeftover(workspace, state, false);
    if (placeable(workspace, state))
      tell("no recording is in progress: " + what +
           "; -stop PATH places the report of what perf wrote, -cancel discards it");
    else
      tell("no recording is in progress: found " + what +
           ", and perf's data is lost; -cancel or -start clears it");
    return kExitPerfEnded;
  }
  // Replaces the recorded rate before estimatedRingSeconds, keepingDescription and tellSnapshots
  // use the state, so that they all speak from the same figures.
  const RecordingState state = withRateSoFar(recorded, *perf);
  // Zeroed first because the result of stat is not checked: with no data file yet, the size reads
  // as 0 MiB.
  struct stat data {};
  ::stat(workspace.file(state.recordingId, kDataFile).c_str(), &data);
  const auto seconds = static_cast<std::int64_t>(std::time(nullptr)) - state.startedAt;
  std::string kept;
  if (state.mode == RecordingMode::File) {
    kept = std::to_string(data.st_size / (1024 * 1024)) + " MiB of data so far";
  } else {
    // If the rings hold about 40 s, a recording 100 s old is told as "about the last 40 s", and
    // one 25 s old as held in full.
    const std::int64_t holds = estimatedRingSeconds(state);
    kept = seconds > holds
               ? "the rings hold about the last " + std::to_string(holds) + " s"
               : "the rings hold all of it so far (about " + std::to_string(holds) + " s fit)";
  }
  tell("a recording is in progress: profiles " + joined(state.profiles, " ") + ", perf pid " +
       std::to_string(state.perf.pid) + ", since " + utcTime(state.startedAt) + " (" +
       std::to_string(seconds) + " s), " + kept);
  tell(keepingDescription(state));
  tell("lifetime: ends by itself at " + utcTime(state.endsAt) + " unless stopped" +
       (state.flight ? " (its rings are written out then, and -stop PATH places them)" : ""));
  if (state.flight)
    tellSnapshots(state);
  for (const auto& note : state.notes)
    tell("note: " + note);
  return kExitOk;
}

// Answers for a state left in Stopping, which endPerf in Stop.cpp stores before it interrupts
// perf. A stop can still be finished if perf is running or its data is placeable, and both give
// kExitOk; otherwise the answer is kExitPerfEnded.
int tellInterruptedStop(const Workspace& workspace, const RecordingState& state, bool perfRunning) {
  // Asked before placeable, since a perf that is still ending may not have finished its file,
  // which would then look incomplete.
  if (perfRunning) {
    tell("a stop was interrupted while perf pid " + std::to_string(state.perf.pid) +
         " was ending: -stop PATH places its report, -cancel discards it");
    return kExitOk;
  }
  if (placeable(workspace, state)) {
    tell("a stop was interrupted after perf had written its data: -stop PATH places the "
         "report, -cancel discards it");
    return kExitOk;
  }
  tell("no recording is in progress: a stop was interrupted and perf's data is incomplete; "
       "-cancel or -start clears it");
  return kExitPerfEnded;
}

} // namespace

int runStatus() {
  int exitCode = kExitOk;
  auto locked = lockState(kStatusLockWait, exitCode);
  // Without the lock there is nothing to read; lockState has put the reason for the exit into
  // `exitCode`.
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (!locked->state) {
    const std::string words = lastWords(workspace);
    // An unreadable state also arrives here without a state, so it is told apart first; the last
    // words are used only when there was simply none.
    tell(locked->unreadable
             ? "no recording is in progress (the recording state is unreadable: " +
                   locked->unreadableBecause + "; the next start or cancel clears it)"
         : words.empty()
             ? "no recording is in progress"
             : "no recording is in progress (the last start or stop said: " + words + ")");
    return kExitNotRecording;
  }
  const RecordingState& state = *locked->state;
  // An empty result is taken below to mean that the recording's perf no longer runs.
  const auto perf = PerfProcess::attach(state.perf);
  // The perf named on every answer: it tells one recording from another.
  tell("state: " + workspace.state.path() + ", data: " + workspace.folder(state.recordingId) +
       ", perf pid " + std::to_string(state.perf.pid));
  switch (state.phase) {
  case Phase::Recording:
    return tellRecording(workspace, state, perf);
  case Phase::Stopping:
    return tellInterruptedStop(workspace, state, perf.has_value());
  // Neither phase is a recording that -stop could place, so both leave the switch for the leftover
  // message and kExitNotRecording.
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
