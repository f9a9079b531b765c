// The hand triggers of a flight capture: a key in its terminal (Enter or
// "s") and SIGUSR1. Both end up as a readable descriptor for the flight's
// one poll.
#pragma once

#include "io/UniqueFd.h"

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
  int fd() const { return readEnd_.get(); }
  /// Empties the pipe without blocking: true when a signal had come.
  bool take();

private:
  // Both ends non-blocking: the handler must never wait on a full pipe, and
  // take() drains it on every turn of the flight's loop.
  ovk::io::UniqueFd readEnd_, writeEnd_;
};

} // namespace ovk::capture
