// What every recorder action works in: the state directory (the state file
// and its lock) and the spool (one folder per recording), and the steps the
// actions share on them: taking the lock, sweeping leftovers, discarding a
// recording, and the messages that name what was found.
//
// Each action runs in its own short-lived process on one thread; nothing here
// is shared between threads.
#pragma once

#include "perf/PerfData.h"
#include "perf/PerfProcess.h"
#include "state/RecordingState.h"
#include "state/StateDirectory.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder {

using Clock = std::chrono::steady_clock;

/// How long an action waits for another one to release the state lock.
constexpr auto kLockWait = std::chrono::minutes(15);
/// How long a killed perf may take to end.
constexpr auto kKillLimit = std::chrono::seconds(10);

// A recording's folder in the spool.
constexpr const char* kDataFile = "perf.data";
constexpr const char* kLogFile = "perf.log";
// Memory mode's room for the rings, held on the spool's disk from the start
// and given back right before perf is asked to write them out.
constexpr const char* kRingRoomFile = "ring-room";
constexpr const char* kControlFifo = "control";
constexpr const char* kAckFifo = "ack";
constexpr const char* kBuildIdCache = "buildid";
constexpr const char* kArchiveFile = "symbols.tar.bz2";
/// Memory mode: the processes and mappings alive at the start (TaskSnapshot.h).
constexpr const char* kTaskSnapshotFile = "tasks.data";
constexpr const char* kTaskSnapshotLog = "tasks.log";
constexpr const char* kTaskSnapshotControl = "tasks-control";
constexpr const char* kTaskSnapshotAck = "tasks-ack";
/// The build-id cache the archive is made of, when the recorder's own user
/// collects it.
constexpr const char* kSymbolCache = "symbols";

/// A message for people, on stderr; also kept for keepLastWords.
void say(const std::string& line);
/// After a -start or -stop: what it said when it failed is kept in the
/// state folder, for -status to repeat word for word (the library sends the
/// recorder's own output nowhere); one that succeeded forgets it. Blocks on
/// the state lock for a few seconds at most.
void keepLastWords(bool failed);
/// A result, on stdout.
void tell(const std::string& line);
/// "2026-01-02 03:04:05 UTC".
std::string utcTime(std::int64_t unixTime);
std::string joined(const std::vector<std::string>& items, const char* separator);

struct Workspace {
  PrivateDirectory state;
  PrivateDirectory spool;

  std::string folder(const std::string& id) const { return spool.path() + "/" + id; }
  std::string file(const std::string& id, const char* name) const {
    return folder(id) + "/" + name;
  }
  /// What perf said in recording `id`'s log.
  PerfLogSummary perfLog(const std::string& id) const;
};

/// The workspace with its lock held and the state read.
struct LockedState {
  Workspace workspace;
  StateLock lock;
  std::optional<RecordingState> state;
  /// A state file exists but could not be read (`unreadableBecause` says why).
  bool unreadable = false;
  std::string unreadableBecause;
};

/// Opens the directories, takes the lock (waiting up to `wait`) and reads the
/// state. Nothing, with the reason said and `exitCode` set, when it cannot.
std::optional<LockedState> lockState(Clock::duration wait, int& exitCode);
/// What the last failed -start or -stop said, one line, or empty.
std::string lastWords(const Workspace& workspace);

/// Removes recording `id`'s spool folder.
void removeRecordingFolder(const Workspace& workspace, const std::string& id);
/// Ends the perf processes and removes the folders that no state names.
void sweepLeftovers(const Workspace& workspace);
/// Removes an unreadable state and sweeps away whatever it named.
void dropUnreadableState(const Workspace& workspace);
/// Ends whatever `state` left running and removes all of it: perf, the files
/// a stop put beside a report, the spool folder, the state file. False when
/// perf would not end.
bool discardRecording(const Workspace& workspace, const RecordingState& state,
                      const std::optional<PerfProcess>& perf);

/// "its last words: ..." or "it left no message", from perf's log.
std::string perfLastWords(const Workspace& workspace, const RecordingState& state);
/// How `state`'s recording keeps its data, in one line: the mode, the ring
/// and what it holds, or the file and its reserve.
std::string keepingDescription(const RecordingState& state);

/// What a state whose command or perf is gone amounts to, for messages.
std::string describeLeftover(const Workspace& workspace, const RecordingState& state,
                             bool perfRunning);

} // namespace ovk::recorder
