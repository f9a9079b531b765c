#include "profilecommands/CancelLockHook.h"

#include <OvkPlatform/Export.h>

#include <atomic>

namespace {

// Set once by the test program before any sequence runs; read by every
// sequence. The atomic makes the handover safe from any thread.
std::atomic<void (*)()> hook{nullptr};

} // namespace

/// Test builds only: `callback` runs in every cancel sequence right after it
/// took the lock. A C name outside the interface, so that the export check
/// can tell it apart.
extern "C" OVK_API void ovkTestOnCancelLockTaken(void (*callback)()) {
  hook.store(callback);
}

namespace ovk::profilecommands {

void cancelLockTaken() {
  if (void (*callback)() = hook.load())
    callback();
}

} // namespace ovk::profilecommands
