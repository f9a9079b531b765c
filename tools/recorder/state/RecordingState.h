// The record of the one recording in progress, kept in the state directory.
//
// It names the perf process precisely enough to tell it from a later process
// that got the same pid (pid, start time in clock ticks since boot, boot id),
// where its data lives, and which temporary files beside a report a stop may
// have left. Text of "key=value" lines; values are escaped so that a path
// holding a line break cannot forge a line. Written atomically (a temporary
// file, then rename), read and changed only under the state lock.
#pragma once

#include "profiles/RecordingMode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovk::recorder {

enum class Phase {
  /// perf was launched and has not yet said it records: the start is running
  /// (or died, when the lock is free).
  Starting,
  Recording,
  /// A stop asked perf to end; perf may still be writing its data.
  Stopping,
  /// A cancel is ending perf and discarding the data.
  Cancelling,
};

std::string_view phaseName(Phase phase);

struct PerfIdentity {
  std::int64_t pid = 0;
  /// The process's start time, in clock ticks since boot (/proc/PID/stat).
  std::uint64_t startTicks = 0;
  std::string bootId;
};

/// One snapshot a flight recording placed.
struct SnapshotRecord {
  /// Counted from 1 over the recording.
  std::uint64_t number = 0;
  /// Unix time it was asked for.
  std::int64_t takenAt = 0;
  /// CLOCK_MONOTONIC (nanoseconds) when perf was asked to write its rings
  /// out: from then on the rings fill anew.
  std::int64_t dumpedNs = 0;
  /// The report, as placed (absolute).
  std::string reportPath;
};

/// The state keeps the most recent snapshots only, so that a day of them
/// stays small; the count covers all of them.
inline constexpr std::size_t kSnapshotsKept = 64;

struct RecordingState {
  Phase phase = Phase::Starting;
  PerfIdentity perf;
  /// The recording's folder in the spool directory, by name ("rec-...").
  std::string recordingId;
  /// Unix time of the start.
  std::int64_t startedAt = 0;
  /// CLOCK_MONOTONIC (nanoseconds) when perf's events were enabled: perf's
  /// timestamps run on the same clock here, so the report's span is measured
  /// against it.
  std::int64_t activeSinceNs = 0;
  RecordingMode mode = RecordingMode::Memory;
  /// Memory mode: the ring per CPU that perf maps.
  std::uint64_t ringBytes = 0;
  /// CPUs with a ring.
  std::uint32_t cpus = 0;
  /// Unix time at which the recording ends by itself.
  std::int64_t endsAt = 0;
  /// File mode: the free space the recording leaves on the spool.
  std::uint64_t reserveBytes = 0;
  /// Memory mode: the bytes per second the busiest ring took over the first
  /// `measuredOverMs` of the recording, read from perf's rings at the start
  /// (RingFill.h); 0 when they could not be read.
  std::uint64_t measuredRate = 0;
  std::uint64_t measuredOverMs = 0;
  /// perf's --call-graph value (CallGraph.h).
  std::string callGraph = "fp";
  /// A flight recording (-flight): memory mode that -snapshot writes out
  /// while it goes on.
  bool flight = false;
  /// The snapshots taken so far, and the last kSnapshotsKept of them.
  std::uint64_t snapshotCount = 0;
  std::vector<SnapshotRecord> snapshots;
  std::vector<std::string> profiles;
  std::vector<std::string> descriptions;
  std::vector<std::string> notes;
  /// Absolute paths of files a stop creates beside a report before it moves
  /// them into place; whoever clears the state removes those still there.
  std::vector<std::string> temporaryFiles;
};

/// CLOCK_MONOTONIC (nanoseconds) since which the rings hold what they hold:
/// the last snapshot's dump, or else the moment perf's events were enabled.
std::int64_t ringsFilledSinceNs(const RecordingState& state);

std::string serializeState(const RecordingState& state);
/// Nothing, with `error` set, when the text is not a state this program wrote.
std::optional<RecordingState> parseState(std::string_view text, std::string& error);

/// A recording folder name this program makes: "rec-" and six characters of
/// [A-Za-z0-9]. Anything else read from a state file is not trusted as one.
bool isRecordingId(std::string_view name);

/// Reading and writing the state file inside an open state directory.
/// load: `present` false when there is no state; an unreadable or foreign
/// file gives nothing with `error` set.
std::optional<RecordingState> loadState(int directoryFd, bool& present, std::string& error);
bool storeState(int directoryFd, const RecordingState& state, std::string& error);
void removeState(int directoryFd);

} // namespace ovk::recorder
