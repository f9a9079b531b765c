// POSIX launch of the archiver: posix_spawn of the program that the Windows
// command line names, held by a pidfd from the moment it runs.
#include "compress/ArchiverProcess.h"

#include "cmdline/WindowsCommandLine.h"
#include "outside/TextConversion.h"
#include "process/ProgramLookup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ovk::compress {
namespace {

// The spawn's settings, released on every path out of launch().
class SpawnSettings {
public:
  SpawnSettings() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_)
      return;
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
      return;
    }
    // No visible output: the archiver's standard streams go to /dev/null.
    // Every other descriptor of the host is closed in the child, whether or
    // not it was opened close-on-exec.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ok_ = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
          ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0 &&
          ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
          // The calling thread's blocked signals and an ignored SIGPIPE are
          // the host's business, not the archiver's.
          ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes_, &pipe) == 0 &&
          ::posix_spawnattr_setflags(&attributes_,
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSettings() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

} // namespace

bool ArchiverProcess::launch(std::wstring& commandLine) {
  // The same line a Windows archiver would get, split the way its C runtime
  // would split it, so a pre-quoted name with blanks stays one argument.
  const std::vector<std::wstring> items = cmdline::splitCommandLine(commandLine);
  if (items.empty())
    return false;
  const std::optional<std::wstring> program = os::resolveLaunchProgram(items.front());
  if (!program)
    return false;

  const std::string path = Kx::ToHString(*program);
  std::vector<std::string> arguments;
  arguments.reserve(items.size());
  for (const std::wstring& item : items)
    arguments.push_back(Kx::ToHString(item));
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  if (!settings.ok())
    return false;
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), settings.actions(), settings.attributes(), argv.data(),
                    environ) != 0)
    return false;

  // Nothing has waited for the child yet, so the pid still names it.
  process_ = os::ProcessHandle::open(pid);
  if (!process_.isOpen()) {
    // A child that cannot be held by a handle could not be stopped safely:
    // end it now, while its pid is still certainly its own.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  return true;
}

void ArchiverProcess::waitForEnd() const {
  // Readability of the pidfd says the child has exited; it is not reaped,
  // so end() can never reach a pid that was handed on.
  process_.waitForExit(std::chrono::steady_clock::time_point::max());
}

void ArchiverProcess::end() const {
  process_.kill();
}

void ArchiverProcess::release() {
  process_.reap();
  process_.close();
}

} // namespace ovk::compress
