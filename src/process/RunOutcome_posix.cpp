#include "process/RunOutcome.h"

#include <sys/wait.h>

namespace ovk::process {

RunOutcome outcomeOfStatus(int status) {
  RunOutcome outcome;
  outcome.started = true;
  if (status == -1)
    outcome.error = "its end could not be collected";
  else if (WIFEXITED(status))
    outcome.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    outcome.signal = WTERMSIG(status);
  return outcome;
}

} // namespace ovk::process
