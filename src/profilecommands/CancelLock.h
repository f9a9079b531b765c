// The lock that serialises cancel sequences: one for the whole process,
// existing from load, serving every command set alike.
#pragma once

namespace ovk::profilecommands {

/// Holds the cancel lock for its own lifetime, so the lock is released on
/// every way out of the scope, a raised failure included.
///
/// Taking it waits while another thread holds it. The lock is not recursive:
/// on the thread that already holds it, taking it again throws
/// std::system_error (std::errc::resource_deadlock_would_occur) at once
/// instead of blocking that thread forever.
class CancelLockHold {
public:
  CancelLockHold();
  ~CancelLockHold();
  CancelLockHold(const CancelLockHold&) = delete;
  CancelLockHold& operator=(const CancelLockHold&) = delete;
};

} // namespace ovk::profilecommands
