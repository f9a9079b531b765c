// The root core's one capture: what only root can do, and nothing else.
//
// It reads the start message (StartRequest.h) and the output folder's
// descriptor, takes the machine's capture lock, checks that nothing else
// records, holds the folder (OutputFolder.h: its owner must be the user the
// run works for), runs the library's start sequence, and then waits for one
// of: "stop" (stop and place the report), "discard" (the recorder's cancel),
// the channel's end or a bad message (both stop and keep: the user process
// has gone, the data stays), or perf's own end (said to the user). The
// report is placed through the held folder or, failing that, in a rescue
// folder that is handed to the user whole before the user is told of it;
// the run's own files (recorder.log) are handed over by identity. Every word
// for the user goes on the channel; the core writes nothing to a terminal.
//
// Core → user messages:
//   recording perf=PID [ring=SECONDS]   the recording runs
//   note TEXT                            a line for the user
//   ended                                perf ended on its own; stop now
//   terminated                           the core was ended (SIGTERM): it
//                                        stops and keeps the recording, and
//                                        the stop's answer follows
//   placed                               the report is in the held folder
//   rescued TEXT                         the report is in the folder TEXT
//   discarded                            the recording was discarded
//   failed TEXT                          the stop placed nothing, or a
//                                        recording could not start
//   refused TEXT                         nothing was started (lock, state)
//   process what=… pid=… name=… [more=N] a program named in the start's
//                                        exits or starts ended or began
//                                        (ProcessEventMessage.h; paced)
// User → core messages: start (once, first); then, any number of times in a
// flight, "snapshot" with a new bundle folder's descriptor (answered placed
// or failed); and at the end "stop" (with a bundle folder's descriptor in a
// flight, to stop into that bundle) or "discard".
//
// Main thread only; one reader thread of its own reads the channel after
// the start.
#pragma once

#include "channel/Channel.h"
#include "output/Elevation.h"

#include <cstdint>
#include <optional>

namespace ovk::capture {

/// Runs the capture for the peer on `channel`, working for `user` (nothing:
/// a plain root run), until the report is placed or discarded. `stopFd`
/// (readable on SIGTERM, -1 for none) ends the recording as the channel's
/// end does. `flightLifetimeSeconds` (0: the recorder's own) is the
/// lifetime a flight is started with. Returns the core's exit status.
int runCoreSession(Channel& channel, const std::optional<HandOverTarget>& user, int stopFd,
                   std::int64_t flightLifetimeSeconds);

} // namespace ovk::capture
