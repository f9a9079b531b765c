// What Ctrl-C does at each step of a capture, and the thread that does it.
//
// The signal handlers only write to a SignalPipe. A watcher thread reads it
// and, depending on the step the main thread has reached, cancels the
// recording (the recorder's cancel kills a running stop, so a main thread
// blocked waiting for the stop returns) or stops the archiver. The main
// thread enters each step through enter(), which refuses once a signal has
// arrived; the lock held there keeps the watcher's work and the main
// thread's launches apart, since a recorder command must not be invoked on
// one thread while another cancels through it.
#pragma once

#include "io/UniqueFd.h"
#include "signals/SignalPipe.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace ovk::capture {

enum class Stage { Starting, Recording, Stopping, Summarising, Packing, Finished };

class Cancellation {
public:
  struct Actions {
    /// Discards the recording, ending a stop that is under way.
    std::function<void()> cancelRecording;
    /// Ends the archiver that packs the ZIP.
    std::function<void()> stopArchiver;
    /// Tells the user that a signal arrived, the first or a later one
    /// (called on the watcher thread).
    std::function<void(int signal, bool first)> notice;
    /// Tells the user that the first signal stops and keeps the recording
    /// (keepOnFirstSignal), called on the watcher thread.
    std::function<void(int signal)> keepNotice;
  };

  /// Starts the watcher on `signals`. The main thread is in Starting.
  Cancellation(SignalPipe& signals, Actions actions);
  /// Ends the watcher (after any work it has begun).
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  /// Main thread: moves to `stage` and runs `launch` there, under the lock,
  /// unless a signal has arrived; false then, and nothing was run.
  bool enter(Stage stage, const std::function<void()>& launch = {});

  /// From now on the first signal while recording asks for a stop that
  /// keeps the recording; only a second one cancels. Main thread.
  void keepOnFirstSignal() { keepFirst_.store(true); }
  /// Readable once such a stop was asked for.
  int stopFd() const { return stopRead_.get(); }
  bool stopRequested() const { return stopRequested_.load(); }

  /// The signal that cancels (the first, or the second after a stop was
  /// asked for), or 0. Any thread.
  int signal() const { return signal_.load(); }

  /// Readable from the moment a signal has arrived, for the main thread's
  /// waits (the recording's length, the recorded command, perf's report).
  int wakeFd() const { return wakeRead_.get(); }

  /// Main thread, after a signal: waits until the watcher has finished what
  /// the signal asked of it.
  void settle();

private:
  void watch();

  SignalPipe& signals_;
  Actions actions_;
  // Held by the watcher for the whole of a cancel or archiver stop, and by
  // the main thread while it changes stage and launches; guards stage_.
  std::mutex mutex_;
  Stage stage_ = Stage::Starting;
  // The first signal; set by the watcher before it takes the lock, so that
  // the main thread sees it at its next enter().
  std::atomic<int> signal_{0};
  std::atomic<bool> keepFirst_{false};
  std::atomic<bool> stopRequested_{false};
  ovk::io::UniqueFd wakeRead_, wakeWrite_;
  ovk::io::UniqueFd stopRead_, stopWrite_;
  std::thread watcher_;
};

} // namespace ovk::capture
