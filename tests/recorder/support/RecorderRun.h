// Running the recorder (and perf) from the recorder's tests, and watching
// that no perf outlives them.
#pragma once

#include "PerfProbe.h"
#include "ProgramRun.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder::test {

struct RunResult {
  /// The exit code, or -1 when the program did not exit normally in time.
  int code = -1;
  std::string out;
  std::string err;
  std::string describe() const;
};

using ovk::test::EnvironmentChanges;
using ovk::test::ProgramRun;

/// Reads what `program` says until it exits or `timeout` passes (then kills
/// it), and reaps it.
RunResult finish(ProgramRun& program, std::chrono::milliseconds timeout = std::chrono::seconds(60));
RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// The names in folder `dir`, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir);
/// Keeps one CPU busy for `duration`, so that a recording holds samples of a
/// known process whatever else the machine does.
void burnCpu(std::chrono::milliseconds duration);

/// Makes this process the reaper of its orphaned descendants, so that a perf
/// a recorder left behind is adopted here, and can be seen and reaped.
void becomeSubreaper();
/// Reaps every exited child without waiting.
void reapExitedChildren();
/// Live perf processes started by a recorder (their command line names a
/// recording folder "ovk-recorder.../rec-...") that this process adopted
/// (becomeSubreaper), that is, started by recorders this process ran.
std::vector<pid_t> liveRecorderPerfs();
using ovk::test::perfPath;
using ovk::test::whyPerfCannotRecord;

} // namespace ovk::recorder::test
