// What perf left behind, read without running perf: whether its data file was
// finished, and what its log says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovk::recorder {

enum class PerfDataStatus {
  /// perf wrote its header back at the end: the file is whole.
  Complete,
  /// A perf data file whose header was never finished (perf was killed or
  /// crashed while recording or writing).
  Incomplete,
  /// Not perf data at all, or too short to tell.
  NotPerfData,
};

/// Judges the first bytes of a file (at least the 104 of perf's file header)
/// and the file's size. perf writes its header twice: at the start with a
/// data size of zero, and at a clean end with the real size and the sections.
PerfDataStatus checkPerfDataHeader(std::string_view header, std::uint64_t fileSize);
/// The same for a file on disk; NotPerfData when it cannot be read.
PerfDataStatus checkPerfDataFile(const std::string& path);

struct PerfLogSummary {
  /// perf's closing line ("[ perf record: Captured and wrote 1.5 MB ... ]"),
  /// without the brackets; empty when it never wrote one.
  std::string captured;
  /// The line that best says why perf failed: the first after "Error:", or
  /// else the last line that is not one of perf's progress lines.
  std::string failure;
  /// perf said that the kernel refused it the events.
  bool notPermitted = false;
};

PerfLogSummary summarizePerfLog(std::string_view log);

} // namespace ovk::recorder
