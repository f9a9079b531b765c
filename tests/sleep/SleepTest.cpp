#include "sleep/Sleep.h"

#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Sleep, SecondsBecomeClampedMilliseconds) {
  struct Row {
    double seconds;
    std::uint32_t milliseconds;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.0, 0},
      {0.0009, 0},
      {0.001, 1},
      {1.5, 1500},
      {0.0015, 1},
      {-0.0, 0},
      {-0.5, 0},
      {-1e300, 0},
      {-infinity, 0},
      {std::nan(""), 0},
      // Just below the platform's infinite wait, then at and past it.
      {4294967.2935, 4294967293u},
      {4294967.2945, 0xFFFFFFFEu},
      {4294967.2955, 0xFFFFFFFEu},
      {1e300, 0xFFFFFFFEu},
      {infinity, 0xFFFFFFFEu},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ovk::sleep::sleepMilliseconds(row.seconds), row.milliseconds) << row.seconds;
}

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
  const auto start = Clock::now();
  OVK::OS::sleep(0.2);
  const auto slept = Clock::now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(200));
  // Loosely: a sleep that overshoots by seconds is a wrong count, not load.
  EXPECT_LT(slept, std::chrono::seconds(5));
}

TEST(Sleep, ZeroSubMillisecondAndNegativeReturnAtOnce) {
  // A negative count taken as unsigned would sleep for weeks; the test's
  // timeout would end it.
  for (double seconds : {0.0, 0.0009, -1.0, -1e9}) {
    const auto start = Clock::now();
    OVK::OS::sleep(seconds);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << seconds;
  }
}

} // namespace
