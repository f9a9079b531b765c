#include "signals/Cancellation.h"

#include "io/Interrupted.h"

#include <cerrno>
#include <unistd.h>

namespace ovk::capture {

Cancellation::Cancellation(SignalPipe& signals, Actions actions)
    : signals_(signals), actions_(std::move(actions)) {
  ovk::io::makePipe(wakeRead_, wakeWrite_);
  ovk::io::makePipe(stopRead_, stopWrite_);
  watcher_ = std::thread([this] { watch(); });
}

Cancellation::~Cancellation() {
  signals_.wakeReader();
  watcher_.join();
}

bool Cancellation::enter(Stage stage, const std::function<void()>& launch) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (signal_.load() != 0)
    return false;
  stage_ = stage;
  if (launch)
    launch();
  return true;
}

void Cancellation::settle() {
  const std::lock_guard<std::mutex> lock(mutex_);
}

void Cancellation::watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got =
        ovk::io::retryInterrupted([&] { return ::read(signals_.readFd(), &byte, 1); });
    if (got <= 0 || byte == 0)
      return;
    const int number = byte;
    if (keepFirst_.load() && !stopRequested_.load() && signal_.load() == 0) {
      bool recording = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        recording = stage_ == Stage::Recording;
      }
      if (recording) {
        stopRequested_.store(true);
        if (actions_.keepNotice)
          actions_.keepNotice(number);
        const unsigned char one = 1;
        ssize_t ignored = ::write(stopWrite_.get(), &one, 1);
        (void)ignored;
        continue;
      }
    }
    int expected = 0;
    const bool first = signal_.compare_exchange_strong(expected, number);
    if (actions_.notice)
      actions_.notice(number, first);
    if (!first)
      continue;
    // The main thread's waits end here; what they wait for is ended below.
    const unsigned char one = 1;
    ssize_t ignored = ::write(wakeWrite_.get(), &one, 1);
    (void)ignored;

    const std::lock_guard<std::mutex> lock(mutex_);
    switch (stage_) {
    case Stage::Recording:
    case Stage::Stopping:
      if (actions_.cancelRecording)
        actions_.cancelRecording();
      break;
    case Stage::Packing:
      if (actions_.stopArchiver)
        actions_.stopArchiver();
      break;
    case Stage::Starting:
      // The start is under way on the main thread; it cancels once the start
      // has returned (enter(Recording) refuses).
    case Stage::Summarising:
      // perf's report is read on the main thread, which ends it on waking.
    case Stage::Finished:
      break;
    }
  }
}

} // namespace ovk::capture
