#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/time.h>

namespace {

volatile std::sig_atomic_t alarms = 0;

void countAlarm(int) {
  alarms = alarms + 1;
}

TEST(Sleep, SignalDoesNotCutItShort) {
  // A handler installed without SA_RESTART makes the sleep return early with
  // EINTR, four times over, unless it goes on to its deadline.
  struct sigaction action {};
  action.sa_handler = countAlarm;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval every40ms{{0, 40000}, {0, 40000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every40ms, nullptr), 0);
  alarms = 0;

  const auto start = std::chrono::steady_clock::now();
  OVK::OS::sleep(0.2);
  const auto slept = std::chrono::steady_clock::now() - start;

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(alarms, 1);
  EXPECT_GE(slept, std::chrono::milliseconds(200));
}

} // namespace
