/*
 * Waits for a child up to a deadline and puts its end into words, with the platform's
 * outcomeOfStatus decoding the raw status in between.
 */
#include "process/RunOutcome.h"

namespace ovk::process {

// The order of the tests matters: a child killed at its deadline may also carry a signal, and
// reads as ended by the deadline.
std::string RunOutcome::describe() const {
  if (!started)
    return error.empty() ? "did not start" : error;
  if (interrupted)
    return "ended at its deadline";
  if (exitCode)
    return "exit status " + std::to_string(*exitCode);
  if (signal != 0) {
    const std::string name = signalName(signal);
    return "killed by signal " + std::to_string(signal) + (name.empty() ? "" : " (" + name + ")");
  }
  return error.empty() ? "ended in an unknown way" : error;
}

std::string describeWaitStatus(int status) {
  return outcomeOfStatus(status).describe();
}

RunOutcome waitUntilDone(const ProcessHandle& handle,
                         std::chrono::steady_clock::time_point deadline) {
  if (!handle.isOpen()) {
    RunOutcome outcome;
    outcome.error = "no process to wait for";
    return outcome;
  }
  const bool ended = handle.waitForExit(deadline);
  if (!ended)
    handle.kill();
  RunOutcome outcome = outcomeOfStatus(handle.reap());
  // Set last, because outcomeOfStatus builds a fresh outcome that knows nothing of the deadline.
  outcome.interrupted = !ended;
  return outcome;
}

} // namespace ovk::process
