// The process object a recorder command launches: a QProcess that also holds
// its child by a platform handle.
//
// QProcess itself may only be driven from one thread, and its kill() signals
// a bare pid that can already have been reaped and reused. The cancel
// sequence asks and kills from another thread while the host waits, so those
// two questions go to the handle instead, never to Qt.
#pragma once

#include "process/ProcessHandle.h"

#include <QProcess>

#include <chrono>
#include <mutex>

namespace ovk::profilecommand {

class TrackedProcess final : public QProcess {
public:
  TrackedProcess() : QProcess(nullptr) {}

  /// After a start that reached the running state: takes the handle and
  /// detaches the object from the starting thread's event loop, so that any
  /// thread may wait for it. False when no handle could be had.
  bool takeHold();

  /// The child has not exited. Any thread.
  bool running();
  /// Kills the child; a no-op once it has exited. Any thread.
  void kill();
  /// Blocks until the child has exited or `deadline` passes. Any thread; the
  /// thread that reaps may let the handle go meanwhile.
  void waitForExit(std::chrono::steady_clock::time_point deadline);
  /// On the thread that waited, after waitForFinished: lets the handle go
  /// once Qt has reaped the child, so a finished object keeps no descriptor.
  void releaseIfFinished();

private:
  // Guards handle_ between the waiting thread, which closes it, and the
  // threads that ask or kill through it.
  std::mutex mutex_;
  ovk::process::ProcessHandle handle_;
};

} // namespace ovk::profilecommand
