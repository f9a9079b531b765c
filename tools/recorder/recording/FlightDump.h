// A flight recording's rings written out while perf goes on recording.
//
// perf runs with --switch-output=signal: each SIGUSR2 pauses the rings,
// writes what they hold to "perf.data.<timestamp>" beside the data file,
// renames it there once it is whole, and resumes. Its end writes the last
// such file instead of the data file. A dump empties the rings, so each file
// holds only what came after the one before.
#pragma once

#include "recording/Workspace.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ovk::recorder {

/// How long perf may take to write its rings out (1 GiB per CPU on many
/// CPUs is the worst case).
constexpr auto kDumpLimit = std::chrono::minutes(10);

struct RingDump {
  /// The whole file perf wrote, in the recording's folder.
  std::string dataPath;
  /// CLOCK_MONOTONIC (nanoseconds) when perf was asked, and when the file
  /// was whole: perf's rings were paused for part of that.
  std::int64_t askedNs = 0;
  std::int64_t wholeNs = 0;
};

/// Asks `perf` to write its rings out and waits, on inotify and the pidfd,
/// until the file is whole, perf ends or `deadline` passes. Nothing, with
/// `error` set, when no whole file came. Files an interrupted dump left go
/// first, so that the spool holds only the one being written.
std::optional<RingDump> dumpRings(const Workspace& workspace, const RecordingState& state,
                                  const PerfProcess& perf, Clock::time_point deadline,
                                  std::string& error);

/// Once a flight recording's perf has ended: moves its last file to the
/// recording's data file, where a stop reads it, and removes older ones.
void settleFlightData(const Workspace& workspace, const RecordingState& state);

/// The data file a stop would read: the recording's own, or a flight
/// recording's newest whole file when perf ended without a stop.
std::string finishedDataPath(const Workspace& workspace, const RecordingState& state);

/// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNow();

} // namespace ovk::recorder

namespace ovk::recorder {

/// For a flight recording's notes: what its rings reached back to.
std::string flightSpanNote(const RecordingState& state);

} // namespace ovk::recorder
