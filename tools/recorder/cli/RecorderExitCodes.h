// The recorder's exit codes, one per outcome a caller may want to tell apart.
//
// The library itself never reads them (it only waits for the recorder); they
// are for people and scripts, and -help and the README list them.
#pragma once

namespace ovk::recorder {

enum ExitCode : int {
  kExitOk = 0,
  /// Anything else that went wrong: perf failed to start or to end, the report
  /// could not be written, the state directory is unsafe, a time limit passed.
  kExitFailed = 1,
  /// The arguments do not follow the grammar (unknown option or profile).
  kExitUsage = 2,
  kExitAlreadyRecording = 3,
  kExitNotRecording = 4,
  /// perf is not installed (or not on PATH).
  kExitPerfMissing = 5,
  /// The kernel does not let this user record every CPU.
  kExitNotPermitted = 6,
  /// perf ended on its own before the stop: the recording was lost or cut short.
  kExitPerfEnded = 7,
};

} // namespace ovk::recorder
