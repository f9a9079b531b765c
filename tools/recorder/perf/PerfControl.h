// perf's control fifos, the way both of the recorder's perfs start: perf
// runs with -D -1 --control fifo:CONTROL,ACK, its events disabled, until it
// reads "enable" from the control fifo, and answers "ack" in the other once
// they are enabled on every CPU. The recording's perf (-start) and the task
// snapshot's (TaskSnapshot.h) are both waited for this way.
//
// One thread at a time per pair of ends.
#pragma once

#include "io/UniqueFd.h"
#include "process/ProcessHandle.h"

#include <chrono>
#include <string>

namespace ovk::recorder {

struct PerfControlEnds {
  io::UniqueFd ack;
  io::UniqueFd control;
};

/// Opens both fifos (which the caller made) before perf starts, and leaves
/// "enable" waiting in the control fifo: the answer's end without blocking
/// (perf opens it for writing and would block without a reader), the control
/// end for reading and writing, so that the "enable" stays until perf reads
/// it. False, with errno set, when either does not open or the write fails.
bool openPerfControl(const std::string& controlFifo, const std::string& ackFifo,
                     PerfControlEnds& ends);

enum class Activation { Active, Exited, TimedOut };

/// Waits for perf's "ack" in `ackFd`, or for `perf`'s end, at most until
/// `deadline`; blocks on both. A poll that fails tells Exited from TimedOut
/// by whether perf has ended.
Activation waitForActivation(int ackFd, const ovk::process::ProcessHandle& perf,
                             std::chrono::steady_clock::time_point deadline);

} // namespace ovk::recorder
