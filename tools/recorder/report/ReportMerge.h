// Puts a perf data file in the order its readers expect, with the task and
// mapping records it lacks, and the sample times its header lacks.
//
// A perf that overwrites its rings writes them out at its end and then
// appends what it read from /proc, stamped with time 0: readers that go by
// time (hotspot's perfparser) take those records for late arrivals. perf
// run with --buildid-mmap leaves its header's first and last sample times
// at 0. The merge moves that closing run of time-0 records to the front of
// the data, puts a task snapshot's records (TaskSnapshot.h) after them,
// stamped just before the first recorded event, and fills in the header's
// sample times. Everything else is copied as it is, in the kernel where it
// can be (copy_file_range), in bounded memory: the records moved and the
// snapshot, and the file's closing sections.
#pragma once

#include <cstdint>
#include <string>

namespace ovk::recorder {

struct ReportMergeInput {
  /// perf's data file as perf left it, mended in place (through a new file
  /// beside it, renamed over it).
  std::string data;
  /// A task snapshot to merge, or empty for none.
  std::string snapshot;
  /// CLOCK_MONOTONIC (perf's clock here) when the snapshot was finished,
  /// or 0. Data that begins later than that keeps, for the processes perf
  /// read at its end, what perf read: the snapshot may be out of date.
  std::int64_t snapshotAtNs = 0;
};

struct ReportMergeOutcome {
  /// Records moved from the end to the front.
  std::uint64_t movedRecords = 0;
  /// The snapshot's task and mapping records merged in.
  std::uint64_t snapshotRecords = 0;
  /// The first and last sample's perf timestamps, now in the header.
  std::uint64_t firstSample = 0;
  std::uint64_t lastSample = 0;
  /// Why the snapshot was left out, when it was.
  std::string snapshotProblem;
};

/// Blocks on file I/O; any thread. False, with `error` set, when the data
/// is not a finished perf data file this reader understands or cannot be
/// rewritten; the data is then left as it was. A snapshot that cannot be
/// read is left out (the outcome says why) and the rest done.
bool mergeReport(const ReportMergeInput& input, ReportMergeOutcome& outcome, std::string& error);

} // namespace ovk::recorder
