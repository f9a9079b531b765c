// Questions to the running kernel before a recording starts.
#pragma once

#include "profiles/Profiles.h"
#include "profiles/RecordingMode.h"

#include <string>
#include <vector>

namespace ovk::recorder {

/// The hardware counter and the tracepoints of `systems` (Profiles.h). Lists
/// tracepoints through tracefs, mounting it at /sys/kernel/tracing first when
/// running as root and it is not mounted (as perf itself would).
MachineFacts probeMachine(const std::vector<std::string>& systems);

/// Empty when this process may record every CPU; otherwise one line naming
/// the fix. `tracepoints`: the profiles need tracepoints too, which the
/// kernel gives unprivileged users only at perf_event_paranoid -1.
std::string recordingPermissionProblem(bool tracepoints);

/// What this process may lock for perf's rings (RecordingMode.h): the CPUs
/// online, kernel.perf_event_mlock_kb, RLIMIT_MEMLOCK, and whether it is
/// root or holds CAP_IPC_LOCK, which lifts both limits.
LockLimits probeLockLimits();

} // namespace ovk::recorder
