#include "process/RunOutcome.h"

namespace ovk::process {

RunOutcome outcomeOfStatus(int status) {
  RunOutcome outcome;
  outcome.started = true;
  // reap() has only the exit code to give, and -1 when it could not wait.
  if (status == -1)
    outcome.error = "its end could not be collected";
  else
    outcome.exitCode = status;
  return outcome;
}

} // namespace ovk::process
