/*
 * Decodes a POSIX wait status: on Linux 256 gives exit code 1 and 9 gives signal 9.
 */
#include "process/RunOutcome.h"

#include <cstring>
#include <sys/wait.h>

namespace ovk::process {

std::string signalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : std::string();
}

RunOutcome outcomeOfStatus(int status) {
  RunOutcome outcome;
  outcome.started = true;
  // Tested before the macros, since -1 is no real wait status and needs its own error text.
  if (status == -1)
    outcome.error = "its end could not be collected";
  else if (WIFEXITED(status))
    outcome.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    outcome.signal = WTERMSIG(status);
  return outcome;
}

} // namespace ovk::process
