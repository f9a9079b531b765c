// The recorder's actions, one per command. Each runs in its own short-lived
// process, under the state lock, and returns the process's exit code
// (RecorderExitCodes.h); messages for people go to stderr, results to stdout.
#pragma once

#include "cli/RecorderGrammar.h"

namespace ovk::recorder {

/// Starts perf and returns once it records; perf stays running.
int runStart(const StartRequest& request);
/// Ends perf, waits for its data and places the report (and its side files).
int runStop(const StopRequest& request);
/// A flight recording: has perf write its rings out and places them as a
/// report, as a stop would, while recording goes on.
int runSnapshot(const SnapshotRequest& request);
/// Ends perf and discards the recording, or whatever a dead one left.
int runCancel();
/// Says what the state directory holds; changes nothing.
int runStatus();

} // namespace ovk::recorder
