// The capture's run, stage after stage (run/CaptureRun.h lists them, each
// in a file of its own under run/).
#include "run/Capture.h"

#include "run/CaptureRun.h"

namespace ovk::capture {

int runCapture(const CaptureRequest& request, SignalPipe& signals, Progress& progress,
               CoreLink& core) {
  CaptureRun run(request, signals, progress, core);
  if (const int status = planRun(run); status != 0)
    return status;
  watchSignals(run);
  if (const int status = startRecording(run); status != 0)
    return status;
  if (run.options.flight)
    return flyRun(run);
  if (const int status = recordUntilEnd(run); status != 0)
    return status;
  std::optional<ResultFolder> folder;
  if (const int status = stopRecording(run, folder); status != 0)
    return status;
  return finishRun(run, *folder);
}

} // namespace ovk::capture
