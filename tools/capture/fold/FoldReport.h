// Reads a recording's call stacks as perf script prints them and folds them
// as they stream by: the capture's one way from Report.etl to its folded
// stacks and its flame-graph page.
#pragma once

#include "children/ChildProcess.h"
#include "fold/StackFold.h"

#include <atomic>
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

/// Folds the output of `child` (perf script, started with
/// ChildProcess::Streams::Capture) into `fold` until its end, keeping the
/// start of its error output in `errors`; counts the bytes read into `read`
/// (if not null) as they come. Stops early as foldStream does. Does not reap
/// the child: its owner does. Any thread, one per fold.
FoldOutcome foldChildOutput(const ChildProcess& child, StackFold& fold, std::string& errors,
                            int cancelFd, std::chrono::steady_clock::time_point deadline,
                            std::atomic<std::uint64_t>* read = nullptr);

/// How perf script's run ended, for a child whose output foldChildOutput
/// read completely: ok, or the error naming perf's own reason.
FoldOutcome perfScriptEnded(int waitStatus, const std::string& errors);

/// Runs `perfArgv` (perf and the arguments of perfScriptArguments) and folds
/// its output into `fold`; perf is ended when `cancelFd` becomes readable or
/// `limit` passes. With `as`, perf runs as that user (the report is theirs).
/// Blocks until perf has ended and is reaped.
FoldOutcome foldPerfScript(const std::vector<std::string>& perfArgv, StackFold& fold, int cancelFd,
                           std::chrono::milliseconds limit, const RunAs* as = nullptr);

} // namespace ovk::capture
