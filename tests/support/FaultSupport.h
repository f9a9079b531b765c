// What the fault tests share: a wait on a command bounded by the test's own
// deadline, so a Wait that never returns fails the test instead of hanging it.
#pragma once

#include "PlatformExpectations.h"
#include "TestSupport.h"

#include <OvkPlatform/ProfileCommand.h>

#include <future>

namespace ovk::test {

/// Runs command.Wait() on another thread; true when it returned within
/// `limit`. When it did not, the process is killed so the thread can end.
inline bool waitReturnsWithin(OVK::ProfileCommand& command, std::chrono::milliseconds limit) {
  auto waited = std::async(std::launch::async, [&] { command.Wait(); });
  if (waited.wait_for(limit) == std::future_status::ready)
    return true;
  command.Abort();
  waited.wait();
  return false;
}

} // namespace ovk::test
