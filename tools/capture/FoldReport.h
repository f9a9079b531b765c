// Reads a recording's call stacks as perf script prints them and folds them
// as they stream by: the capture's one way from Report.etl to its folded
// stacks and its flame-graph page.
#pragma once

#include "ChildProcess.h"
#include "StackFold.h"

#include <chrono>
#include <string>
#include <vector>

namespace ovk::capture {

struct FoldOutcome {
  bool ok = false;
  /// Ended early: the cancel descriptor became readable or the limit passed.
  bool interrupted = false;
  /// Why it failed, naming the cause (perf's own first words where it said any).
  std::string error;
};

/// Folds the text read from `fd` until its end. Stops early when `cancelFd`
/// (if not -1) becomes readable or `deadline` passes. Blocks on the reads;
/// call it from the thread that owns `fold`.
FoldOutcome foldStream(int fd, StackFold& fold, int cancelFd,
                       std::chrono::steady_clock::time_point deadline);

/// Runs `perfArgv` (perf and the arguments of perfScriptArguments) and folds
/// its output into `fold`; perf is ended when `cancelFd` becomes readable or
/// `limit` passes. With `as`, perf runs as that user (the report is theirs).
/// Blocks until perf has ended and is reaped.
FoldOutcome foldPerfScript(const std::vector<std::string>& perfArgv, StackFold& fold, int cancelFd,
                           std::chrono::milliseconds limit, const RunAs* as = nullptr);

} // namespace ovk::capture
