#include "sleep/Sleep.h"

#include <cerrno>
#include <ctime>
#include <sched.h>

namespace ovk::sleep {

void suspendThread(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // An absolute deadline on the monotonic clock: a signal handler that
  // interrupts the sleep does not shorten it, and resuming does not add up
  // rounding.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

} // namespace ovk::sleep
