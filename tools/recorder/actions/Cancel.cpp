// -cancel: ends perf and discards the recording, or whatever a dead one left.
#include "actions/RecorderCommands.h"

#include "cli/RecorderExitCodes.h"
#include "recording/Workspace.h"

namespace ovk::recorder {

int runCancel() {
  int exitCode = kExitOk;
  auto locked = lockState(kLockWait, exitCode);
  if (!locked)
    return exitCode;
  const Workspace& workspace = locked->workspace;
  if (locked->unreadable) {
    dropUnreadableState(workspace);
    tell("discarded an unreadable recording state (" + locked->unreadableBecause + ")");
    return kExitOk;
  }
  if (!locked->state) {
    say("no recording is in progress");
    return kExitNotRecording;
  }
  RecordingState state = *locked->state;
  const auto perf = PerfProcess::attach(state.perf);
  const bool live = perf && (state.phase == Phase::Recording || state.phase == Phase::Starting);
  const std::string what = describeLeftover(workspace, state, perf.has_value());
  // Marked first: a cancel killed from here on is finished by the next one.
  state.phase = Phase::Cancelling;
  std::string error;
  storeState(workspace.state.fd(), state, error);
  if (!discardRecording(workspace, state, perf)) {
    say("perf (pid " + std::to_string(state.perf.pid) + ") does not end");
    return kExitFailed;
  }
  sweepLeftovers(workspace);
  tell(live ? "the recording was discarded" : "cleared " + what);
  return kExitOk;
}

} // namespace ovk::recorder
