#include "profilecommands/CancelLock.h"

#include <mutex>
#include <system_error>

namespace {

// Constant-initialised (std::mutex has a constexpr constructor), so the lock
// exists before any code of the library runs and needs no making at run time.
std::mutex cancelMutex;

// Whether this thread owns cancelMutex. Each thread reads and writes only its
// own flag, so the owner is known without touching the mutex: std::mutex
// promises nothing for a second lock by its owner.
thread_local bool ownedByThisThread = false;

} // namespace

namespace ovk::profilecommands {

CancelLockHold::CancelLockHold() {
  if (ownedByThisThread)
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "the cancel sequence is already running on this thread");
  cancelMutex.lock();
  ownedByThisThread = true;
}

CancelLockHold::~CancelLockHold() {
  ownedByThisThread = false;
  cancelMutex.unlock();
}

} // namespace ovk::profilecommands
