// What the recorder's -status says, read into a value.
//
// The library learns nothing of how a recorder run ended (its error text is
// not empty even after a good run), so the capture asks the recorder itself
// whether a recording goes on, which perf records, and whether a stop can
// still place a report of what perf wrote.
#pragma once

#include <optional>
#include <string>

namespace ovk::capture {

struct RecorderStatus {
  /// -status exited 0 saying a recording is in progress.
  bool recording = false;
  /// The recorder holds data that "-stop PATH" can place: a recording in
  /// progress, a stop that was interrupted, or a perf that ended by itself
  /// having written its data.
  bool holdsReport = false;
  /// The perf of the recording the recorder holds, when it names one.
  std::optional<long> perfPid;
  /// Memory mode: about how many seconds of recording the rings hold.
  std::optional<long> ringSeconds;
  /// The line that says what the recorder found (not where it keeps it).
  std::string said;
};

/// Reads -status's exit code (-1 when it did not exit normally) and output.
RecorderStatus parseRecorderStatus(int exitCode, const std::string& output);

} // namespace ovk::capture
