// What a report covers, for its notes, in one paragraph that reads once: the
// mode, the span every CPU's samples cover, whether and when the rings
// wrapped beside the span the start estimated, the samples perf cannot name
// a process for and why, what perf lost or the kernel throttled, the
// call-graph mode and the share of stacks it cut short. A pure function of
// the recording's state and of what the data holds (PerfDataScan.h).
#pragma once

#include "perf/PerfDataScan.h"
#include "state/RecordingState.h"

#include <cstdint>
#include <string>

namespace ovk::recorder {

/// A CPU whose first sample came this long after the start has lost its
/// earliest samples to its ring: every CPU samples within milliseconds of
/// the start otherwise.
inline constexpr std::int64_t kWrapSlackNs = 1'000'000'000;

/// The paragraph's first word, one line in the notes: readers (the capture's
/// page) find it by this.
inline constexpr const char* kCoverageKey = "Coverage: ";

struct Coverage {
  /// "Coverage: ...", one line of sentences.
  std::string paragraph;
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
