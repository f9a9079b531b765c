// One capture from start to ZIP, the way a profiling agent drives the
// library: the command set's start sequence, a recording for a time or for a
// command's life, the stop command and its wait, then the archiver.
#pragma once

#include "CaptureOptions.h"
#include "OutputPaths.h"
#include "Progress.h"
#include "SignalPipe.h"
#include "UserSide.h"

#include <string>
#include <vector>

namespace ovk::capture {

struct CaptureRequest {
  CaptureOptions options;
  OutputPlan plan;
  /// The tool's own command line, program name first (for system-info.txt).
  std::vector<std::string> commandLine;
  /// Whom the run works for, and how their work is run.
  UserSide user;
};

/// Runs the capture on the calling (main) thread and returns the exit
/// status. A signal on `signals` cancels it at whatever step it has reached:
/// the recording is discarded, or the archiver stopped and the partial ZIP
/// removed. Nothing it started is left running when it returns.
int runCapture(const CaptureRequest& request, SignalPipe& signals, Progress& progress);

} // namespace ovk::capture
