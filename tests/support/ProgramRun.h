// One run of a program from a test, started by the library's own spawn: its
// stdin on /dev/null, its stdout and stderr read through pipes, and held by a
// pidfd until it is reaped. The one way the tests start a program and read
// what it says.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "io/UniqueFd.h"
#include "process/ProcessHandle.h"
#include "process/Spawn.h"

namespace ovk::test {

/// Environment changes: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ProgramRun {
public:
  /// Starts `argv` (argv[0] a path) in `cwd` (empty: this process's), as
  /// the user `as` when given (with exactly its groups).
  explicit ProgramRun(const std::vector<std::string>& argv, const EnvironmentChanges& env = {},
                      const std::string& cwd = "",
                      const std::optional<ovk::process::Credential>& as = std::nullopt);
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  /// Kills and reaps a program still running.
  ~ProgramRun();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// Sends `number` through the handle; nothing once the program is reaped.
  void signal(int number) const;
  void kill() const;

  /// Reads until `text` appears on stderr; false once `limit` has passed or
  /// the program has closed it.
  bool waitForError(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

  /// Reads both streams to their end and reaps the program: its exit status,
  /// or 128 + the signal that ended it; -1 when it never started. A program
  /// still running at `limit` is killed and the test fails.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
  /// After finish(): its exit code when it exited by itself in time.
  std::optional<int> exitCode() const { return exitCode_; }

  std::string output;
  std::string error;

private:
  bool readSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  ovk::process::ProcessHandle handle_;
  ovk::io::UniqueFd out_;
  ovk::io::UniqueFd err_;
  bool reaped_ = false;
  std::optional<int> exitCode_;
};

/// Runs `argv` to its end (in `cwd`, as `as`, as the constructor takes them):
/// its exit status as finish() gives it.
int runProgram(const std::vector<std::string>& argv, const EnvironmentChanges& env = {},
               const std::string& cwd = "",
               const std::optional<ovk::process::Credential>& as = std::nullopt);

} // namespace ovk::test
