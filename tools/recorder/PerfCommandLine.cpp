#include "PerfCommandLine.h"

namespace ovk::recorder {

std::vector<std::string> perfRecordArguments(const PerfRecordPaths& paths, const EventPlan& plan,
                                             RecordingMode mode, std::uint64_t ringBytes,
                                             std::uint64_t pageBytes) {
  std::vector<std::string> arguments{"--buildid-dir", paths.buildIdCache, "record", "-a", "-g"};
  for (const auto& event : plan.events) {
    arguments.push_back("-e");
    arguments.push_back(event);
  }
  // Timestamps on CLOCK_MONOTONIC, the clock the recorder notes the start
  // on: the span a report covers is measured between the two.
  arguments.insert(arguments.end(), {"-k", "CLOCK_MONOTONIC"});
  if (mode == RecordingMode::Memory) {
    // --overwrite also has perf read the running processes from /proc at
    // the end rather than the start, so that the names of processes that
    // run at the stop are there however long ago they started.
    arguments.insert(arguments.end(), {"--overwrite", "-m",
                                       std::to_string(ringBytes / (pageBytes ? pageBytes : 4096))});
  }
  // Launched with every event disabled, enabled through the control fifo:
  // its acknowledgement is the moment the recording is really on.
  arguments.insert(arguments.end(),
                   {"-D", "-1", "--control", "fifo:" + paths.controlFifo + "," + paths.ackFifo,
                    "-o", paths.dataFile});
  return arguments;
}

} // namespace ovk::recorder
