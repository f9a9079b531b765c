// The hand triggers of a flight capture: a key in its terminal (Enter or
// "s") and SIGUSR1. Both end up as a readable descriptor for the flight's
// one poll.
#pragma once

#include <termios.h>

namespace ovk::capture {

/// The terminal on stdin, switched to read single keys without echo while
/// this lives (nothing changes when stdin is no terminal).
class TerminalKeys {
public:
  TerminalKeys();
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;
  /// stdin when it is a terminal, else -1.
  int fd() const { return active_ ? 0 : -1; }
  /// Reads what was typed without blocking: true when it held Enter or "s".
  bool snapshotAsked();

private:
  bool active_ = false;
  termios saved_{};
};

/// SIGUSR1, caught while this lives; each one makes fd() readable.
class SnapshotSignal {
public:
  /// Call on the main thread before other threads start.
  SnapshotSignal();
  ~SnapshotSignal();
  SnapshotSignal(const SnapshotSignal&) = delete;
  SnapshotSignal& operator=(const SnapshotSignal&) = delete;
  int fd() const { return fds_[0]; }
  /// Empties the pipe: true when a signal had come.
  bool take();

private:
  int fds_[2] = {-1, -1};
};

} // namespace ovk::capture
