// One run of the archiver: launched hidden, waited for, ended early.
//
// ArchiverProcess_posix.cpp and ArchiverProcess_windows.cpp implement it. The
// holder launches and waits on one thread; end() comes from any thread, and
// the holder's lock keeps it from overlapping the release that follows the
// wait (see ProcessHolder.cpp).
#pragma once

#include "process/ProcessHandle.h"

#include <cstdint>
#include <string>

namespace ovk::compress {

class ArchiverProcess {
public:
  ArchiverProcess() = default;
  ArchiverProcess(const ArchiverProcess&) = delete;
  ArchiverProcess& operator=(const ArchiverProcess&) = delete;
  /// release(), for a run that is left early (an exception).
  ~ArchiverProcess() { release(); }

  /// Starts `commandLine` (its first item names the program) with no window
  /// or visible output, no inherited handles or descriptors, the host's
  /// environment and current directory. The buffer stays the caller's but the
  /// system may write into it while it starts the program (CreateProcessW
  /// does). False, with nothing running, when the program cannot be started.
  bool launch(std::wstring& commandLine);

  /// Blocks the calling thread until the archiver ends; no time limit. Does
  /// not release it, so end() stays harmless until release().
  void waitForEnd() const;

  /// Ends the archiver forcefully: TerminateProcess with exit code 1 on
  /// Windows, SIGKILL on POSIX. Any thread, but never concurrently with or
  /// after release().
  void end() const;

  /// Collects the archiver once waitForEnd() has returned and closes its
  /// handles (POSIX blocks until it has ended, to reap it). After this the
  /// object holds nothing; calling it again does nothing.
  void release();

private:
  // The archiver itself: its pidfd on POSIX, its process HANDLE on Windows.
  process::ProcessHandle process_;
  // Windows: the primary thread's HANDLE, which CreateProcessW also hands
  // over; closed together with the process handle. POSIX: unused.
  [[maybe_unused]] std::intptr_t thread_ = 0;
};

} // namespace ovk::compress
