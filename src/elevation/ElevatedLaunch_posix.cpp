#include "elevation/ElevatedLaunch.h"

#include "cmdline/WindowsCommandLine.h"
#include "outside/TextConversion.h"
#include "process/ProgramLookup.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ovk::os {
namespace {

void closeDescriptor(int fd) {
  // Retrying close after EINTR could close a descriptor another thread has
  // just been given; Linux releases it either way.
  ::close(fd);
}

// Starts `program` with `arguments` (argv[0] first) as a grandchild of this process: the
// intermediate child forks once more and exits at once, and is reaped here at
// once, so the program runs detached (adopted by init or the nearest
// subreaper), is never waited for and never becomes a zombie of ours.
// True when the program was executed; an exec failure comes back through a
// close-on-exec pipe, whose write end closes without a word when exec succeeds.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  // Everything the children need is made before fork: after fork in a
  // multithreaded process only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return false;

  const pid_t middle = ::fork();
  if (middle < 0) {
    closeDescriptor(report[0]);
    closeDescriptor(report[1]);
    return false;
  }
  if (middle == 0) {
    closeDescriptor(report[0]);
    const pid_t child = ::fork();
    if (child == 0) {
      // A mask the host blocked for its own threads must not follow the
      // program; dispositions of caught signals are reset by exec itself.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(program.c_str(), argv.data());
    }
    if (child <= 0) {
      // The exec or the second fork failed.
      const int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
    }
    ::_exit(0);
  }

  closeDescriptor(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Blocks until the grandchild has executed the program or reported why it
  // could not: the intermediate child has exited, so the grandchild holds the
  // only write end left.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  closeDescriptor(report[0]);
  return got == 0;
}

} // namespace

bool runningAsAdministrator() noexcept {
  return ::geteuid() == 0;
}

bool requestElevatedLaunch(const std::wstring& executable, const std::wstring& parameters) {
  // pkexec would fail only later, out of sight, on an empty program name.
  if (executable.empty())
    return false;
  const std::optional<std::wstring> pkexec = resolveLaunchProgram(L"pkexec");
  if (!pkexec)
    return false;
  // pkexec takes the program and its arguments as a vector: the parameter
  // text is split back by the rules the relaunched program would apply to it
  // on Windows, so each argument arrives as itself.
  std::vector<std::string> arguments{Kx::ToHString(*pkexec), Kx::ToHString(executable)};
  for (const std::wstring& argument : cmdline::splitArguments(parameters))
    arguments.push_back(Kx::ToHString(argument));
  return startDetached(arguments.front(), arguments);
}

} // namespace ovk::os
