// What a report covers, for its notes: the mode, whether the rings wrapped,
// the span every CPU's samples cover and the share of samples perf cannot
// name a process for. A pure function of the recording's state and of what
// the data holds (PerfDataScan.h).
#pragma once

#include "perf/PerfDataScan.h"
#include "state/RecordingState.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ovk::recorder {

/// A CPU whose first sample came this long after the start has lost its
/// earliest samples to its ring: every CPU samples within milliseconds of
/// the start otherwise.
inline constexpr std::int64_t kWrapSlackNs = 1'000'000'000;

struct Coverage {
  /// One "Key: text" line each, for the notes.
  std::vector<std::string> lines;
  bool wrapped = false;
  /// The seconds every CPU's samples cover, and the seconds recorded.
  double spanSeconds = 0;
  double recordedSeconds = 0;
  double unnamedShare = 0;
};

/// `stoppedNs`: CLOCK_MONOTONIC when perf ended.
Coverage describeCoverage(const RecordingState& state, const PerfDataContents& contents,
                          std::int64_t stoppedNs);

} // namespace ovk::recorder
