// The one place that builds perf record's command line.
//
// Everything a recording asks of perf is decided here, from the events of
// its profiles and the way it keeps its data, so that a new perf option
// changes one function and its test.
#pragma once

#include "profiles/Profiles.h"
#include "profiles/RecordingMode.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ovk::recorder {

/// The files of one recording's folder that perf uses.
struct PerfRecordPaths {
  std::string buildIdCache;
  std::string controlFifo;
  std::string ackFifo;
  std::string dataFile;
};

/// perf's arguments (without the program name) for a recording of `plan`'s
/// events on every CPU. Memory mode maps rings of `ringBytes` per CPU that
/// perf overwrites and writes out only when it ends; file mode writes as it
/// goes. A flight recording (memory mode) also writes its rings out on
/// SIGUSR2 into a file of its own and goes on recording.
std::vector<std::string> perfRecordArguments(const PerfRecordPaths& paths, const EventPlan& plan,
                                             RecordingMode mode, std::uint64_t ringBytes,
                                             std::uint64_t pageBytes, bool flight = false);

/// What perf's options leave out of every recording, one line each for the
/// report's notes.
std::vector<std::string> perfRecordNotes();

} // namespace ovk::recorder
