#include "perf/PerfCommandLine.h"

namespace ovk::recorder {

std::vector<std::string> perfRecordArguments(const PerfRecordPaths& paths, const EventPlan& plan,
                                             RecordingMode mode, std::uint64_t ringBytes,
                                             std::uint64_t pageBytes, bool flight) {
  std::vector<std::string> arguments{"--buildid-dir", paths.buildIdCache, "record", "-a",
                                     "--call-graph",  plan.callGraph};
  for (const auto& event : plan.events) {
    arguments.push_back("-e");
    arguments.push_back(event);
  }
  // perf's own stop is mostly two passes that a recording does not need at
  // its end: the BPF side-band thread, and a read of every sample to find
  // the objects they hit. --buildid-mmap has the kernel put each object's
  // build id into its mmap record instead, which perf buildid-list and the
  // symbol archive read back (perfRecordNotes says what the first costs).
  arguments.insert(arguments.end(), {"--no-bpf-event", "--buildid-mmap"});
  // Timestamps on CLOCK_MONOTONIC, the clock the recorder notes the start
  // on: the span a report covers is measured between the two.
  arguments.insert(arguments.end(), {"-k", "CLOCK_MONOTONIC"});
  if (mode == RecordingMode::Memory) {
    // --overwrite also has perf read the running processes from /proc at
    // the end rather than the start, so that the names of processes that
    // run at the stop are there however long ago they started; those that
    // ran at the start come from the task snapshot (TaskSnapshot.h).
    arguments.insert(arguments.end(), {"--overwrite", "-m",
                                       std::to_string(ringBytes / (pageBytes ? pageBytes : 4096))});
    // Each SIGUSR2 pauses the rings, writes them to "<data>.<timestamp>"
    // and resumes; the end writes the last such file instead of <data>.
    if (flight)
      arguments.push_back("--switch-output=signal");
  }
  // Launched with every event disabled, enabled through the control fifo:
  // its acknowledgement is the moment the recording is really on.
  arguments.insert(arguments.end(),
                   {"-D", "-1", "--control", "fifo:" + paths.controlFifo + "," + paths.ackFifo,
                    "-o", paths.dataFile});
  return arguments;
}

std::vector<std::string> perfRecordNotes() {
  return {"BPF programs: not tracked (perf runs with --no-bpf-event, which spares it a second of "
          "its stop); samples inside BPF programs show as unnamed kernel addresses",
          "Build ids: taken from the mmap records (--buildid-mmap); perf buildid-list -i on the "
          "report lists them"};
}

} // namespace ovk::recorder
