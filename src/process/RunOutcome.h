// How a child that was run until it ended, or until its deadline, came out:
// the one shape of "ran a child" (LLVM's ExecuteAndWait result is the model).
//
// waitUntilDone() blocks until the child has ended; call it from the one
// place that owns the child, which reaps it there. The rest is plain data.
#pragma once

#include "process/ProcessHandle.h"

#include <chrono>
#include <optional>
#include <string>

namespace ovk::process {

struct RunOutcome {
  /// The child started.
  bool started = false;
  /// Set when it exited by itself: its exit code.
  std::optional<int> exitCode;
  /// The signal that ended it (POSIX), else 0.
  int signal = 0;
  /// Ended early: its deadline passed (or its caller cancelled it) and it was ended.
  bool interrupted = false;
  /// Why it did not start or did not end normally, naming the cause; empty otherwise.
  std::string error;

  /// Started, exited by itself with 0, and was not ended early.
  bool succeeded() const { return started && !interrupted && exitCode == 0; }
  /// How it ended, for a person: "exit status 0", "killed by signal 9
  /// (SIGKILL)", "ended at its deadline", or the reason it did not start.
  std::string describe() const;
};

/// "SIGKILL" for 9 where the system names its signals, else empty.
std::string signalName(int signal);

/// The outcome of a started child that ended with `status`, as
/// ProcessHandle::reap() gives it (POSIX: the wait status; Windows: the exit
/// code); -1, a status nobody could collect, reads as an unknown end.
RunOutcome outcomeOfStatus(int status);

/// How a child that ended with `status` (as outcomeOfStatus takes it) reads
/// for a person; the one wording of a child's end, whoever reaped it.
std::string describeWaitStatus(int status);

/// Waits until the child held by `handle` exits or `deadline` passes; a child
/// still running then is killed and its outcome marked interrupted. Either
/// way it is reaped. A handle that is not open gives an outcome that did not
/// start. Blocks until the child has ended; call it once, from the thread
/// that owns the child, when nothing else signals or reaps it any more.
RunOutcome waitUntilDone(const ProcessHandle& handle,
                         std::chrono::steady_clock::time_point deadline);

} // namespace ovk::process
