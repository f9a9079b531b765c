// The exit statuses of ovk-capture, as --help and the README list them.
#pragma once

namespace ovk::capture {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNeedsAdministrator = 3;

/// Ended by `signal` (130 for Ctrl-C), as a shell reports it.
inline constexpr int exitForSignal(int signal) {
  return 128 + signal;
}

} // namespace ovk::capture
