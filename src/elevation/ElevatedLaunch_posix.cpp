#include "elevation/ElevatedLaunch.h"

#include "cmdline/WindowsCommandLine.h"
#include "io/Interrupted.h"
#include "kxtext/TextConversion.h"
#include "process/ArgumentVector.h"
#include "process/ExecReport.h"
#include "process/ProgramLookup.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ovk::elevation {
namespace {

// Starts `program` with `arguments` (argv[0] first) as a grandchild of this
// process: the intermediate child forks once more and exits at once, and is
// reaped here at once, so the program runs detached (adopted by init or the
// nearest subreaper), is never waited for and never becomes a zombie of ours.
// spawn() holds every child it starts by a pidfd, for its caller to reap;
// this one must outlive and escape the host, so it is the one start of its
// own, on spawn's argument vector and exec report. True when the program was
// executed.
bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
  // Everything the children need is made before fork: after fork in a
  // multithreaded process only async-signal-safe calls are allowed.
  const process::ArgumentVector argv(arguments);
  process::ExecReport report;
  if (report.open() != 0)
    return false;

  const pid_t middle = ::fork();
  if (middle < 0)
    return false;
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      // A mask the host blocked for its own threads must not follow the
      // program; dispositions of caught signals are reset by exec itself.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(program.c_str(), argv.get());
    }
    // The exec or the second fork failed; a forked grandchild reports
    // nothing and exits, which closes its write end.
    if (child <= 0)
      report.fail(errno);
    ::_exit(0);
  }

  report.closeWriteEnd();
  io::retryInterrupted([&] { return ::waitpid(middle, nullptr, 0); });
  // Blocks until the grandchild has executed the program or reported why it
  // could not: the intermediate child has exited, so the grandchild holds the
  // only write end left.
  return report.wait() == 0;
}

} // namespace

bool runningAsAdministrator() noexcept {
  return ::geteuid() == 0;
}

bool requestElevatedLaunch(const std::wstring& executable, const std::wstring& parameters) {
  // pkexec would fail only later, out of sight, on an empty program name.
  if (executable.empty())
    return false;
  const std::optional<std::wstring> pkexec = process::resolveLaunchProgram(L"pkexec");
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

} // namespace ovk::elevation
