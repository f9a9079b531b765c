// Watches every signal the library sends through a pidfd, in this test
// program: SignalWatch.cpp stands in for libc's syscall(), which the library
// calls for pidfd_send_signal.
//
// At each signal it asks the kernel, through the same pidfd and without
// reaping (waitid with WNOWAIT), whether the target is still a child of ours
// that has not been reaped. A signal to a reaped child, or through a
// descriptor that is no pidfd any more (closed, or reused for something
// else), counts as stale.
#pragma once

#include <cstddef>

namespace ovk::test {

struct SignalCounts {
  std::size_t sent = 0;
  std::size_t stale = 0;
};

SignalCounts signalCounts();

} // namespace ovk::test
