// A helper program run to completion (perf buildid-list, perf buildid-cache, tar).
//
// Unlike the recording perf, a helper must not outlive the command that runs
// it: it is bound to die with it (PR_SET_PDEATHSIG), so a stop that the
// library's cancel sequence kills leaves no archiver behind.
#pragma once

#include "process/RunOutcome.h"

#include <chrono>
#include <string>
#include <vector>

namespace ovk::symbols {

/// Runs `argv` (argv[0] a path) with stdin from /dev/null and stdout and
/// stderr into the given files; kills it at `deadline`. How it ended, with
/// `error` naming the cause when it did not start, was killed at the deadline
/// or ended by a signal. Blocks until it has ended and is reaped.
ovk::process::RunOutcome runHelper(const std::vector<std::string>& argv,
                                   const std::string& stdoutPath, const std::string& stderrPath,
                                   std::chrono::steady_clock::time_point deadline);

} // namespace ovk::symbols
