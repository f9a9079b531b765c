// The warden: the small process that bounds a recording nobody stops.
//
// A start leaves perf running with no process of the recorder's own beside
// it; a host killed outright would leave it recording for ever. The warden,
// started detached beside perf, ends the recording cleanly (perf writes its
// data, which a later -stop places) once its lifetime is over or, in file
// mode, once the spool's free space falls below the reserve; it writes why
// into the recording's folder first. It ends as soon as perf does, however
// perf ends, so it never outlives the recording.
//
// The warden is the recorder's own program, run through the one spawn module
// with the internal -warden command: from the file this process was started
// from, held since start-up, so that as root no path anybody could swap in
// the meantime is executed.
#pragma once

#include "cli/RecorderGrammar.h"
#include "state/RecordingState.h"

#include <cstdint>
#include <string>

namespace ovk::recorder {

/// Opens this process's own program (/proc/self/exe) for startWarden. Call
/// it first thing in main, on the one thread; later calls change nothing.
void holdOwnProgram();
/// That file's descriptor (O_PATH), or -1 when it could not be opened.
int ownProgram();

struct WardenPlan {
  PerfIdentity perf;
  /// The recording's folder in the spool, held open (watched for free space,
  /// takes the note); the warden gets its own copy.
  int folderFd = -1;
  /// Unix time at which the lifetime ends.
  std::int64_t endsAt = 0;
  /// The free space to keep; 0 watches none.
  std::uint64_t reserveBytes = 0;
};

/// Starts the warden in a session of its own, its standard streams on
/// /dev/null and no other descriptor of the caller but the folder (the state
/// lock stays with the caller). Returns once it runs; false, with `error`
/// set, when it could not start.
bool startWarden(const WardenPlan& plan, std::string& error);

/// The internal -warden command: watches the recording until perf ends,
/// ending perf first when its lifetime or the reserve says so. Always 0.
int runWarden(const WardenRequest& request);

/// Why the warden ended the recording in `folder`; empty when it did not.
std::string wardenEnding(const std::string& folder);

/// How perf ended when it ended before anyone asked it to, as the warden saw
/// it: "killed by signal 9 (SIGKILL)", "exit code 1", or empty when that is
/// not known. Waits a few seconds at most for a warden still writing it.
std::string perfEnding(const std::string& folder);

} // namespace ovk::recorder
