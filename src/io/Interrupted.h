// The one rule for a system call that a signal interrupted: call it again.
//
// Header only; any thread. It blocks for as long as the call does.
#pragma once

#include <cerrno>

namespace ovk::io {

/// Calls `call` again for as long as it fails with EINTR; its last result,
/// with errno as that call left it. For calls that report failure by a
/// negative result and errno (open, read, poll, waitid, waitpid). Not for
/// close (closeDescriptor) nor for calls that return the error themselves
/// (clock_nanosleep, posix_spawn).
template <typename Call> auto retryInterrupted(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

} // namespace ovk::io
