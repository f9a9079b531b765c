#include "process/RunOutcome.h"

namespace ovk::process {

// A Windows process ends by its exit code alone.
std::string signalName(int) {
  return {};
}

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
