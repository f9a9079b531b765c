#include "HelperProgram.h"

#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::symbols {

HelperResult runHelper(const std::vector<std::string>& argv, const std::string& stdoutPath,
                       const std::string& stderrPath,
                       std::chrono::steady_clock::time_point deadline) {
  HelperResult result;
  int failure = 0;
  const auto openOutput = [&failure](const std::string& path, int mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0600);
    if (fd < 0 && failure == 0)
      failure = errno;
    return fd;
  };
  const int out = openOutput(stdoutPath, O_TRUNC);
  const int err = openOutput(stderrPath, O_APPEND);
  ovk::os::SpawnOptions options;
  options.program = argv[0];
  options.argv = argv;
  options.input = ovk::os::StreamTarget::nullDevice();
  options.output = ovk::os::StreamTarget::descriptor(out);
  options.errorOutput = ovk::os::StreamTarget::descriptor(err);
  options.resetSignalMask = false;
  options.parentDeathSignal = SIGKILL;
  ovk::os::SpawnedProcess child;
  // Bound to this command's life: a stop that the library's cancel sequence
  // kills leaves no helper behind.
  if (failure == 0)
    failure = ovk::os::spawn(options, child);
  if (out >= 0)
    ::close(out);
  if (err >= 0)
    ::close(err);
  if (failure != 0) {
    result.error = std::string("cannot run ") + argv[0] + ": " +
                   (child.refusal.empty() ? std::strerror(failure) : child.refusal);
    return result;
  }
  const bool finished = child.handle.waitForExit(deadline);
  if (!finished)
    child.handle.kill();
  const int status = child.handle.reap();
  if (!finished) {
    result.error = argv[0] + std::string(" did not finish in time");
    return result;
  }
  if (WIFEXITED(status)) {
    result.ran = true;
    result.exitCode = WEXITSTATUS(status);
    return result;
  }
  result.error = argv[0] + std::string(" was ended by signal ") +
                 std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

} // namespace ovk::symbols
