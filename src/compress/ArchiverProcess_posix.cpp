// POSIX launch of the archiver: spawned from the program that the Windows
// command line names, held by a pidfd from the moment it runs.
#include "compress/ArchiverProcess.h"

#include "cmdline/WindowsCommandLine.h"
#include "kxtext/TextConversion.h"
#include "process/ProgramLookup.h"
#include "process/Spawn.h"

#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovk::compress {

bool ArchiverProcess::launch(std::wstring& commandLine) {
  // The same line a Windows archiver would get, split the way its C runtime
  // would split it, so a pre-quoted name with blanks stays one argument.
  const std::vector<std::wstring> items = cmdline::splitCommandLine(commandLine);
  if (items.empty())
    return false;
  const std::optional<std::wstring> program = process::resolveLaunchProgram(items.front());
  if (!program)
    return false;

  process::SpawnOptions options;
  options.program = Kx::ToHString(*program);
  options.argv.reserve(items.size());
  for (const std::wstring& item : items)
    options.argv.push_back(Kx::ToHString(item));
  // No visible output: the archiver's standard streams go to /dev/null, and
  // every other descriptor of the host is closed in the child, whether or not
  // it was opened close-on-exec. The calling thread's blocked signals and an
  // ignored SIGPIPE are the host's business, not the archiver's.
  options.input = options.output = options.errorOutput = process::StreamTarget::nullDevice();
  options.defaultSignals = {SIGPIPE};
  process::SpawnedProcess child;
  if (process::spawn(options, child) != 0)
    return false;
  process_ = std::move(child.handle);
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
