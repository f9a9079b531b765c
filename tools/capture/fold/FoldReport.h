// Reads a recording's call stacks as perf script prints them and folds them
// as they stream by: the capture's one way from Report.etl to its folded
// stacks and its flame-graph page.
#pragma once

#include "children/ChildProcess.h"
#include "fold/StackFold.h"
#include "process/RunOutcome.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace ovk::capture {

/// How the reading of one stream into a fold ended. It knows nothing of the
/// program that wrote the stream: an output read to its end says nothing of
/// how its writer exited.
struct FoldRead {
  enum class End {
    /// Read to its end; the fold is finished.
    Complete,
    /// The cancel descriptor became readable.
    Cancelled,
    /// The deadline passed.
    TimedOut,
    /// The stream could not be waited for or read.
    Failed,
  };
  End end = End::Failed;
  /// Why it is not complete, for a person; empty when it is.
  std::string error;

  bool complete() const { return end == End::Complete; }
};

/// perf script run over a report with its output folded: what the reading
/// of its output knows and how perf script itself came out.
struct PerfScriptFold {
  /// The reading of its output; not read when perf script did not start.
  FoldRead read;
  /// perf script's run: whether it started, its end, `interrupted` when the
  /// reading stopped early and perf script was ended; `error` names why it
  /// did not start or did not exit with 0 (perf's own first words).
  ovk::process::RunOutcome perfScript;

  /// Read whole, and perf script exited with 0.
  bool ok() const { return read.complete() && perfScript.succeeded(); }
  /// The first cause of a failure, for a person: why perf script did not
  /// start, why the reading stopped, or how perf script ended. Empty when ok.
  std::string error() const;
};

/// Folds the text read from `fd` until its end. Stops early when `cancelFd`
/// (if not -1) becomes readable or `deadline` passes. Blocks on the reads;
/// call it from the thread that owns `fold`.
FoldRead foldStream(int fd, StackFold& fold, int cancelFd,
                    std::chrono::steady_clock::time_point deadline);

/// Folds the output of `child` (perf script, started with
/// ChildProcess::Streams::Capture) into `fold` until its end, keeping the
/// start of its error output in `errors`; counts the bytes read into `read`
/// (if not null) as they come. Stops early as foldStream does. Does not reap
/// the child: its owner does, and perfScriptEnded then says how it ended.
/// Any thread, one per fold.
FoldRead foldChildOutput(const ChildProcess& child, StackFold& fold, std::string& errors,
                         int cancelFd, std::chrono::steady_clock::time_point deadline,
                         std::atomic<std::uint64_t>* read = nullptr);

/// Reaps perf script once foldChildOutput has read its output (`read`, with
/// the start of its error output in `errors`): waits for it when its output
/// was read to the end, else ends it (SIGTERM, then SIGKILL) and marks it
/// interrupted. Its outcome's error names perf's own reason when it did not
/// exit with 0. Blocks until perf script is reaped; call it from the thread
/// that owns `child`.
PerfScriptFold perfScriptEnded(ChildProcess& child, const FoldRead& read,
                               const std::string& errors);

/// Runs `perfArgv` (perf and the arguments of perfScriptArguments) and folds
/// its output into `fold`; perf is ended when `cancelFd` becomes readable or
/// `limit` passes. With `as`, perf runs as that user (the report is theirs).
/// Blocks until perf has ended and is reaped.
PerfScriptFold foldPerfScript(const std::vector<std::string>& perfArgv, StackFold& fold,
                              int cancelFd, std::chrono::milliseconds limit,
                              const RunAs* as = nullptr);

} // namespace ovk::capture
