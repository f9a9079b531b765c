// One capture from start to ZIP, on the user's side of the split: the
// options, the output folder (made as the user), the recorded command,
// progress and signals, the report's reading, the summary, the stacks and
// the page, and the packing. What needs root (the library's start sequence,
// the stop, the cancel, the recorder's status, placing the report) is the
// root core's, asked for on its channel (CoreLink.h, core/CoreSession.h).
#pragma once

#include "cli/CaptureOptions.h"
#include "cli/OutputPaths.h"
#include "run/Progress.h"
#include "signals/SignalPipe.h"
#include "user/CoreLink.h"
#include "user/UserSide.h"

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

/// Runs the capture on the calling (main) thread with the core on `core`
/// and returns the exit status. The first signal while recording for a
/// duration or a command stops and keeps the recording (the bundle is made,
/// then the tool exits with 128 + the signal); a second one discards it;
/// with --until-stopped the first one is the planned end. While packing, a
/// signal stops the archiver and removes the partial ZIP. The recorded
/// command's own exit status becomes the tool's when the capture succeeded.
int runCapture(const CaptureRequest& request, SignalPipe& signals, Progress& progress,
               CoreLink& core);

} // namespace ovk::capture
