#include "profilecommand/TrackedProcess.h"

namespace ovk::profilecommand {

bool TrackedProcess::takeHold() {
  // Nobody has waited yet, so the child cannot have been reaped and the pid
  // still names it.
  ovk::process::ProcessHandle handle = ovk::process::ProcessHandle::open(processId());
  if (!handle.isOpen())
    return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = std::move(handle);
  }
  // With no thread, Qt registers no notifiers with any event loop: a wait
  // polls the descriptors itself, on whichever thread calls it, and the
  // starting thread's event loop never touches the object again.
  moveToThread(nullptr);
  return true;
}

bool TrackedProcess::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_.isOpen() && !handle_.hasExited();
}

void TrackedProcess::kill() {
  // The status QProcess::kill() leaves on Windows, which Qt reports as a
  // crash there, as it does a SIGKILL elsewhere: a killed recorder reads the
  // same to the host on both.
  constexpr unsigned kQtKillExitCode = 0xf291;
  std::lock_guard<std::mutex> lock(mutex_);
  handle_.kill(kQtKillExitCode);
}

void TrackedProcess::waitForExit(std::chrono::steady_clock::time_point deadline) {
  // A copy of the handle, so that the lock is not held while blocked: the
  // waiting thread takes it to close its own once Qt has reaped the child.
  ovk::process::ProcessHandle copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = handle_.duplicate();
  }
  copy.waitForExit(deadline);
}

void TrackedProcess::releaseIfFinished() {
  if (state() != QProcess::NotRunning)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  handle_.close();
}

} // namespace ovk::profilecommand
