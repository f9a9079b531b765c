// Suspending the calling thread for a number of milliseconds.
//
// The conversion from seconds is portable (Sleep.cpp); the suspension is the
// platform's (Sleep_posix.cpp, Sleep_windows.cpp).
#pragma once

#include <cstdint>

namespace ovk::sleep {

/// The largest count: one below the platform's infinite wait (INFINITE,
/// 0xFFFFFFFF ms, about 49.7 days), which would never return.
inline constexpr std::uint32_t kLongestSleepMilliseconds = 0xFFFFFFFEu;

/// `seconds` times 1000, truncated toward zero, clamped to 0 ..
/// kLongestSleepMilliseconds; 0 for a negative count or NaN.
std::uint32_t sleepMilliseconds(double seconds);

/// Suspends the calling thread for `milliseconds`, a signal or not; 0 only
/// gives up the rest of the time slice.
void suspendThread(std::uint32_t milliseconds);

} // namespace ovk::sleep
