// -snapshot: writes what a flight recording's rings hold now into a report,
// placed as -stop places one, while recording goes on.
#include "actions/RecorderCommands.h"

#include "actions/ReportWriting.h"
#include "cli/RecorderExitCodes.h"
#include "perf/TaskSnapshot.h"
#include "recording/FlightDump.h"
#include "recording/Workspace.h"

#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

constexpr auto kTaskSnapshotLimit = std::chrono::seconds(30);

// The state's record of the snapshot just placed, and of its files gone.
void noteSnapshot(const Workspace& workspace, RecordingState state, std::int64_t takenAt,
                  const RingDump& dump, const std::string& reportPath) {
  state.temporaryFiles.clear();
  state.snapshotCount += 1;
  state.snapshots.push_back({state.snapshotCount, takenAt, dump.askedNs, reportPath});
  if (state.snapshots.size() > kSnapshotsKept)
    state.snapshots.erase(state.snapshots.begin());
  std::string error;
  if (!storeState(workspace.state.fd(), state, error))
    say("the snapshot is placed, but " + error);
}

// The room held on the spool's disk since the start is what perf writes the
// rings into: given back for the dump, and taken again for the next one.
class RingRoom {
public:
  RingRoom(const Workspace& workspace, const std::string& id)
      : fd_(::open(workspace.file(id, kRingRoomFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ && ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode)) {
      bytes_ = static_cast<off_t>(info.st_size);
      ::ftruncate(fd_.get(), 0);
    }
  }
  ~RingRoom() {
    if (fd_ && bytes_ > 0)
      if (const int error = ::posix_fallocate(fd_.get(), 0, bytes_); error != 0)
        say(std::string("the rings' room on the spool's disk could not be held again (") +
            std::strerror(error) + "): the next snapshot or the stop may find the disk full");
  }
  RingRoom(const RingRoom&) = delete;
  RingRoom& operator=(const RingRoom&) = delete;

private:
  io::UniqueFd fd_;
  off_t bytes_ = 0;
};

// The processes alive now, for the next snapshot: the rings hold the task
// records of what starts from now on, and perf read what runs at this
// dump's end, but a process alive now that ends before the next dump would
// be named by neither. The start's task snapshot (TaskSnapshot.h), taken
// again; the next report merges it as the stop merges the start's.
void retakeTaskSnapshot(const Workspace& workspace, const RecordingState& state) {
  const std::string& id = state.recordingId;
  for (const char* name : {kTaskSnapshotFile, kTaskSnapshotControl, kTaskSnapshotAck})
    ::unlink(workspace.file(id, name).c_str());
  const auto perfPath = findPerf();
  if (!perfPath)
    return;
  std::string error;
  auto tasks = TaskSnapshot::begin(
      {*perfPath, workspace.file(id, kBuildIdCache), workspace.file(id, kTaskSnapshotFile),
       workspace.file(id, kTaskSnapshotLog), workspace.file(id, kTaskSnapshotControl),
       workspace.file(id, kTaskSnapshotAck)},
      Clock::now() + kTaskSnapshotLimit, error);
  if (!tasks || !tasks->finish(Clock::now() + kTaskSnapshotLimit, error))
    say("the processes running now could not be read for the next snapshot (" + error +
        "): those that end before it may show as :PID there");
}

std::string millisecondsText(std::int64_t ns) {
  return std::to_string((ns + 500'000) / 1'000'000) + " ms";
}

} // namespace

int runSnapshot(const SnapshotRequest& request) {
  int exitCode = kExitOk;
  auto locked = lockState(kLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (!locked->state || locked->state->phase != Phase::Recording) {
    say(locked->state ? "no recording is in progress (-status says what was found)"
                      : "no recording is in progress");
    return kExitNotRecording;
  }
  RecordingState state = *locked->state;
  if (!state.flight) {
    say("the recording in progress is not a flight recording (it was started without "
        "-flight): -stop PATH places its report; the recording goes on");
    return kExitFailed;
  }
  const auto perf = PerfProcess::attach(state.perf);
  if (!perf) {
    say("perf (pid " + std::to_string(state.perf.pid) +
        ") has ended: no snapshot can be taken; -stop PATH places what it wrote");
    return kExitPerfEnded;
  }
  std::string error;
  auto placements = planReportPlacements(request.reportPath, request.skipSymbols, error);
  if (!placements || !reserveReportFiles(workspace, state, *placements, error)) {
    say(error + "; no snapshot was taken, the recording goes on");
    return kExitFailed;
  }
  const auto takenAt = static_cast<std::int64_t>(std::time(nullptr));
  const RingRoom room(workspace, state.recordingId);
  const auto dump = dumpRings(workspace, state, *perf, Clock::now() + kDumpLimit, error);
  if (!dump || checkPerfDataFile(dump->dataPath) != PerfDataStatus::Complete) {
    placements->report.discard();
    say((dump ? "perf's snapshot file is not whole" : error) + "; no snapshot was taken");
    if (dump)
      ::unlink(dump->dataPath.c_str());
    state.temporaryFiles.clear();
    storeState(workspace.state.fd(), state, error);
    return kExitFailed;
  }
  Ending ending;
  ending.snapshot = true;
  ending.dataPath = dump->dataPath;
  ending.stoppedNs = dump->askedNs;
  const std::uint64_t number = state.snapshotCount + 1;
  ending.takenLine = "Snapshot: number " + std::to_string(number) + " of a flight recording, at " +
                     utcTime(takenAt) + "; the recording went on";
  ending.notes.push_back(flightSpanNote(state));
  ending.notes.push_back("snapshot: perf wrote its rings out " +
                         millisecondsText(dump->wholeNs - dump->askedNs) +
                         " after it was asked; the rings were paused for part of that, and what "
                         "the kernel could not record meanwhile shows in the next snapshot's "
                         "Coverage paragraph");
  const int result = placeFinishedReport(workspace, state, *placements, ending);
  if (result != kExitOk) {
    ::unlink(dump->dataPath.c_str());
    RecordingState failed = state;
    failed.temporaryFiles.clear();
    storeState(workspace.state.fd(), failed, error);
    return result;
  }
  retakeTaskSnapshot(workspace, state);
  noteSnapshot(workspace, state, takenAt, *dump, placements->report.finalPath());
  return kExitOk;
}

} // namespace ovk::recorder
