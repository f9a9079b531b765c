// What a perf data file holds, read without running perf: the span its
// samples cover on each CPU and how many of them perf can name a process
// for; and the repair of a file perf never finished.
//
// Memory mode's rings wrap separately on every CPU, so the span that holds
// every CPU's samples begins at the latest of the CPUs' first samples; and
// the task records (COMM, FORK) of processes that started before the kept
// part may have been overwritten, leaving their samples without a name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovk::recorder {

struct CpuSamples {
  /// perf's timestamps of the CPU's first and last sample.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t samples = 0;
  /// The bytes of the CPU's samples.
  std::uint64_t bytes = 0;
};

struct PerfDataContents {
  std::uint64_t samples = 0;
  /// Samples of threads that no task record names (perf shows ":PID").
  std::uint64_t unnamedSamples = 0;
  /// Samples whose call chain holds user frames, and those of them whose
  /// user part ends after its first frame (a frame-pointer chain that code
  /// built without frame pointers broke). A DWARF call graph's user frames
  /// are unwound when the report is read: its chains hold none.
  std::uint64_t userStacks = 0;
  std::uint64_t shortUserStacks = 0;
  std::map<std::uint32_t, CpuSamples> cpus;
  /// perf's LOST records (a ring was full when the kernel had a record for
  /// it) and the records they say were dropped; the sum of the LOST_SAMPLES
  /// records' counts (the kernel's own tally per event, which perf writes at
  /// its end); THROTTLE records (the kernel slowed an event that fired too
  /// often).
  std::uint64_t lostRecords = 0;
  std::uint64_t lostEvents = 0;
  std::uint64_t lostSamples = 0;
  std::uint64_t throttles = 0;
  /// Where the last whole record ends, from the file's start.
  std::uint64_t wholeRecordsEnd = 0;
};

/// Reads the records of perf data `file` (all of it, in memory or mapped).
/// A file whose header was never finished is read up to its last whole
/// record. Nothing, with `error` set, when it is not perf data this reader
/// understands.
std::optional<PerfDataContents> scanPerfData(std::string_view file, std::string& error);
std::optional<PerfDataContents> scanPerfDataFile(const std::string& path, std::string& error);

/// For a file whose header perf never finished (perf killed, or its disk
/// full): ends its data section at the last whole record, claims none of
/// the closing sections perf never wrote, and cuts the file there, so that
/// perf reads what it holds. False, with `error` set, when it holds no
/// sample.
bool repairPerfDataFile(const std::string& path, std::string& error);

} // namespace ovk::recorder
