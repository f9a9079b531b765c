// How a forked child tells its parent that it could not execute its program:
// a close-on-exec pipe whose write end closes without a word when the exec
// succeeds, and carries the errno of the step that failed otherwise.
//
// open() and wait() run in the parent, fail() in the child (async-signal-safe).
#pragma once

#include "io/UniqueFd.h"

namespace ovk::process {

class ExecReport {
public:
  ExecReport() = default;
  ExecReport(const ExecReport&) = delete;
  ExecReport& operator=(const ExecReport&) = delete;

  /// Makes the pipe, both ends numbered `lowestFd` or higher so that they
  /// never collide with descriptors the child moves below that. 0 or an errno.
  int open(int lowestFd = 3);
  /// The write end: the child must not close it before its exec.
  int writeEnd() const { return write_.get(); }
  /// In the parent, right after fork: closes the write end it keeps.
  void closeWriteEnd();
  /// In the parent: blocks until the child has executed its program (0) or
  /// reported why it could not (that errno). Call closeWriteEnd() first, and
  /// make sure no other process holds the write end.
  int wait();
  /// In the child: reports `error` and exits with 127.
  [[noreturn]] void fail(int error) const;

private:
  io::UniqueFd read_;
  io::UniqueFd write_;
};

} // namespace ovk::process
