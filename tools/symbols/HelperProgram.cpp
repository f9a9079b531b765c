/*
 * Opens the two output files, starts the program on them and waits for it until the deadline,
 * turning each failure on the way into the outcome's error text. `failure` carries the first error
 * number through the steps, and `unopened` tells whether a file or the start was the cause.
 */
#include "symbols/HelperProgram.h"

#include "io/UniqueFd.h"
#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

namespace ovk::symbols {

ovk::process::RunOutcome runHelper(const std::vector<std::string>& argv,
                                   const std::string& stdoutPath, const std::string& stderrPath,
                                   std::chrono::steady_clock::time_point deadline) {
  int failure = 0;
  std::string unopened;
  const auto openOutput = [&failure, &unopened](const std::string& path, int mode) {
    ovk::io::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0600));
    // Only the first failure is kept, so the path named and the error number belong together.
    if (!fd && failure == 0) {
      failure = errno;
      unopened = path;
    }
    return fd;
  };
  ovk::io::UniqueFd out = openOutput(stdoutPath, O_TRUNC);
  // Appended to, so that several runs can share one error file, while the output file starts empty
  // each time.
  ovk::io::UniqueFd err = openOutput(stderrPath, O_APPEND);
  ovk::process::SpawnOptions options;
  // `argv` must not be empty.
  options.program = argv[0];
  options.argv = argv;
  options.input = ovk::process::StreamTarget::nullDevice();
  options.output = ovk::process::StreamTarget::descriptor(out.get());
  options.errorOutput = ovk::process::StreamTarget::descriptor(err.get());
  options.resetSignalMask = false;
  options.parentDeathSignal = SIGKILL;
  ovk::process::SpawnedProcess child;
  // Bound to this command's life: a stop that the library's cancel sequence
  // kills leaves no helper behind.
  if (failure == 0)
    failure = ovk::process::spawn(options, child);
  out.reset();
  err.reset();
  if (failure != 0) {
    ovk::process::RunOutcome outcome;
    // The program is not at fault when a file it was to write into is.
    outcome.error = !unopened.empty()
                        ? "cannot open " + unopened + ": " + std::strerror(failure)
                        : std::string("cannot run ") + argv[0] + ": " +
                              (child.refusal.empty() ? std::strerror(failure) : child.refusal);
    return outcome;
  }
  ovk::process::RunOutcome outcome = ovk::process::waitUntilDone(child.handle, deadline);
  // Tested first, so that a helper killed at the deadline is reported as late and not as ended by
  // a signal. A non-zero exit code sets no error here: callers must check it themselves.
  if (outcome.interrupted)
    outcome.error = argv[0] + std::string(" did not finish in time");
  else if (!outcome.exitCode)
    outcome.error = argv[0] + std::string(" was ended by signal ") + std::to_string(outcome.signal);
  return outcome;
}

} // namespace ovk::symbols
