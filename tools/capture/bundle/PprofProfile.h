// The capture's stacks as a pprof profile (profile.pb.gz), the format that
// `go tool pprof` reads and pprof-based profile stores take in.
//
// Made from the same fold as the page and the folded stacks, so it holds
// what they hold, already symbolised (a store that receives it cannot
// symbolise it later): CPU samples as a count and as CPU time, and the time
// threads spent switched out where the recording has context switches; one
// function per frame (its name, its object), one location per frame, one
// mapping per object with its file name and build id; labels for the
// process id, the thread id, the program and the thread's name; the capture's
// start and duration. perf script prints no source lines in the fold's one
// pass (they would cost a lookup in the debug information per address), so
// the lines are left unknown.
#pragma once

#include "fold/StackFold.h"
#include "symbols/BuildIds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ovk::capture {

inline constexpr const char* kPprofName = "profile.pb.gz";
/// The recorder samples every CPU this many times a second: a CPU sample
/// stands for this share of a second of CPU time.
inline constexpr std::int64_t kCpuSampleRate = 999;

struct PprofOptions {
  /// When the capture started, in nanoseconds since 1970.
  std::int64_t startUnixNs = 0;
  std::int64_t durationNs = 0;
  /// The objects' build ids (perf buildid-list), for the mappings.
  std::vector<ovk::symbols::BuildIdEntry> buildIds;
};

/// The profile as pprof's protocol buffer message, serialised, uncompressed.
std::string pprofMessage(const StackFold& fold, const PprofOptions& options);
/// The same, gzip-compressed, as pprof files are kept.
std::string pprofFile(const StackFold& fold, const PprofOptions& options);

} // namespace ovk::capture
