// A hold on one child process by a handle that cannot name a reused pid.
//
// Linux holds a pidfd, Windows a process HANDLE (ProcessHandle_linux.cpp,
// ProcessHandle_windows.cpp). Both stay bound to the one process they were
// opened for: once it has exited and been reaped, kill() is a no-op instead of
// a signal to whatever process got the pid next.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ovk::process {

class ProcessHandle {
public:
  ProcessHandle() = default;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle();

  /// Opens a handle to the child `pid`. Only call this while the child cannot
  /// have been reaped yet (right after it started, before anyone waits for
  /// it). An invalid handle when the system refuses.
  static ProcessHandle open(std::int64_t pid);
  /// Takes ownership of a handle the caller already holds (the HANDLE that
  /// CreateProcessW returned, a pidfd), to be closed with this object.
  static ProcessHandle adopt(std::intptr_t native) { return ProcessHandle(native); }

  bool isOpen() const { return native_ != kInvalid; }
  /// True once the process has exited, whether or not it has been reaped.
  bool hasExited() const;
  /// Blocks until the process exits or `deadline` passes; true if it exited.
  bool waitForExit(std::chrono::steady_clock::time_point deadline) const;
  /// Ends the process forcefully: SIGKILL, or TerminateProcess leaving
  /// `exitCode` as its status (a signal leaves none).
  /// Nothing happens when it has already exited or the handle is not open.
  void kill(unsigned exitCode = 1) const;
  /// Sends signal `number` (SIGINT, SIGTERM...) through the handle, never by
  /// pid. True when it was sent; false with errno set when the handle is not
  /// open, the process has been reaped, or the system refused. Windows has no
  /// signals: false with ENOSYS (kill() ends a process there). Does not block;
  /// any thread, as long as nothing closes or reaps the handle meanwhile.
  bool signal(int number) const;
  /// Collects the exited child's status, blocking until it exits, so that the
  /// system frees its pid (POSIX: waitid on the pidfd; Windows has nothing to
  /// collect). Call it from the one place that owns the child, and only once
  /// nothing can kill() through this handle any more. A child that someone
  /// else reaped already is no error. Returns how it ended: on POSIX the wait
  /// status (as waitpid gives it), on Windows the exit code; -1 when that is
  /// not known (reaped elsewhere, the handle not open).
  int reap() const;
  /// reap() without blocking: nothing while the process runs.
  std::optional<int> tryReap() const;
  /// How a process that someone else reaps ended (a perf whose parent has
  /// gone, reaped by init): on Linux 6.15 and later the wait status the
  /// system keeps for a handle opened before the end, waited for until it is
  /// reaped or `deadline` passes; on Windows the exit code. Nothing where it
  /// is not known. Blocks until then; any thread.
  std::optional<int> endingSeenByHandle(std::chrono::steady_clock::time_point deadline) const;
  void close();
  /// A second handle to the same process, to be waited on by a thread that
  /// must not hold up the owner's close(). An invalid handle when this one is
  /// not open or the system refuses.
  ProcessHandle duplicate() const;
  /// The pidfd or the HANDLE, for platform code that reaps through it.
  std::intptr_t native() const { return native_; }

private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit ProcessHandle(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = kInvalid;
};

} // namespace ovk::process
