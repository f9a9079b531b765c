/*
 * Runs one program to its end or to a deadline, with stdin from /dev/null and its output in two
 * files, and reports either an exit code or an error text. The child reports a failed setup or
 * exec through a pipe, which the parent reads before it waits for the exit. argv must not be
 * empty, and argv[0] must be a path, since execv does not search PATH.
 */
#include "ChildProgram.h"

#include "process/ProcessHandle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::recorder {

ChildResult runChild(const std::vector<std::string>& argv, const std::string& stdoutPath,
                     const std::string& stderrPath,
                     std::chrono::steady_clock::time_point deadline) {
  ChildResult result;
  // Built before the fork, because the child may not allocate memory. The copy supplies the
  // writable strings execv asks for.
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (auto& argument : copy)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t parent = ::getpid();
  // Failures to exec come back through a close-on-exec pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    result.error = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid reveals that.
    if (::getppid() != parent)
      ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // stdout starts afresh on each run, while stderr is appended to what earlier runs left.
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execv(pointers[0], pointers.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  const auto handle = ovk::os::ProcessHandle::open(pid);
  int childErrno = 0;
  ssize_t n;
  do {
    // A successful exec closes the write end and gives 0 bytes; a failure delivers a whole errno.
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The child stays unreaped until waitpid below, so its pid cannot pass to another process before
  // the kill.
  const bool finished = handle.waitForExit(deadline);
  if (!finished)
    handle.kill();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked first, as the child's status 127 would otherwise pass for the program's own exit code.
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    result.error = std::string("cannot run ") + argv[0] + ": " + std::strerror(childErrno);
    return result;
  }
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

} // namespace ovk::recorder
