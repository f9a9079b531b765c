// A helper program run to completion (perf buildid-list, perf buildid-cache, tar).
//
// Unlike the recording perf, a helper must not outlive the command that runs
// it: it is bound to die with it (PR_SET_PDEATHSIG), so a stop that the
// library's cancel sequence kills leaves no archiver behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ovk::symbols {

struct HelperResult {
  bool ran = false;  ///< started and ended before the deadline
  int exitCode = -1; ///< its exit code when it exited, else -1
  std::string error; ///< why it did not run or did not end normally
};

/// Runs `argv` (argv[0] a path) with stdin from /dev/null and stdout and
/// stderr into the given files; kills it at `deadline`.
HelperResult runHelper(const std::vector<std::string>& argv, const std::string& stdoutPath,
                       const std::string& stderrPath,
                       std::chrono::steady_clock::time_point deadline);

} // namespace ovk::symbols
