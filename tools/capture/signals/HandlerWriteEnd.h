// A pipe's write end as a signal handler sees it.
//
// A handler may run on any thread, and may have read the descriptor's number
// just before its owner withdrew it; closing the pipe then would let that
// handler write a byte into whatever file next takes the number. The handler
// counts itself while it holds the number, and the owner waits for the count
// to empty before the pipe closes.
#pragma once

#include <atomic>

namespace ovk::capture {

class HandlerWriteEnd {
public:
  /// Gives the handler `fd` to write to. Before the handler is installed.
  void publish(int fd) { fd_.store(fd); }
  /// Takes the number back and waits until no handler still holds it: at
  /// most one non-blocking write on another thread (a handler that
  /// interrupted the caller has ended before the caller goes on). After the
  /// handler is removed or the signal ignored, before the pipe closes.
  void withdraw();
  /// Writes `byte` if a number is published; a full pipe drops it (the write
  /// end must be non-blocking). Async-signal-safe: call it from the handler.
  void write(unsigned char byte);

private:
  // Both lock-free (checked in the .cpp), so that the handler may use them.
  std::atomic<int> fd_{-1};
  std::atomic<int> writing_{0};
};

} // namespace ovk::capture
