// The programs the tool runs itself: the command being recorded, perf for its
// version and its report. (The recorder and the archiver are the library's.)
//
// A child is held by a pidfd from its start, so a signal never reaches a
// process that reused its pid; it is reaped only by wait() or tryReap(), on
// the thread that owns the object.
#pragma once

#include "io/UniqueFd.h"
#include "process/ProcessHandle.h"
#include "process/RunOutcome.h"
#include "process/Spawn.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::capture {

/// Who a child runs as when it does the asking user's work (UserSide.h
/// builds it): that user's credential (none once this process is that user
/// itself), whole environment and working folder.
struct RunAs {
  std::optional<ovk::process::Credential> credential;
  /// "NAME=value" entries, the whole environment.
  std::vector<std::string> environment;
  /// Entered as the user; empty keeps the tool's.
  std::string workingDirectory;
};

class ChildProcess {
public:
  enum class Streams {
    /// The child shares the tool's terminal: standard input, output, error.
    Inherit,
    /// Standard input from /dev/null; output and error into pipes that
    /// outputFd() and errorFd() read.
    Capture,
  };

  /// Starts `argv` (argv[0] looked up on PATH). The child starts with the
  /// default action for the signals the tool catches, an empty signal mask
  /// and no descriptors but the three standard ones; with `as`, as that user
  /// (credential, environment and folder set before the program is opened).
  /// Nothing on failure, with `error` set.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv, Streams streams,
                                           std::string& error, const RunAs* as = nullptr);
  /// Starts the child `options` describe in full (its program already
  /// resolved or held by descriptor). Nothing on failure, with `error` set.
  static std::optional<ChildProcess> spawn(const ovk::process::SpawnOptions& options,
                                           std::string& error);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  /// Kills and reaps a child that is still held, so none outlives its object.
  ~ChildProcess();

  /// Readable once the child has exited.
  int pidfd() const { return static_cast<int>(handle_.native()); }
  int outputFd() const { return output_.get(); }
  int errorFd() const { return error_.get(); }
  pid_t pid() const { return pid_; }

  /// Sends `signal` through the pidfd; does nothing once the child is reaped.
  void sendSignal(int signal);
  /// Blocks until the child exits; its wait status.
  int wait();
  /// The wait status when the child has exited (and is now reaped).
  std::optional<int> tryReap();
  /// SIGTERM, then SIGKILL once `grace` has passed, then reaps.
  int terminate(std::chrono::milliseconds grace);

private:
  ChildProcess(pid_t pid, ovk::process::ProcessHandle handle, ovk::io::UniqueFd output,
               ovk::io::UniqueFd error);

  pid_t pid_ = -1;
  ovk::process::ProcessHandle handle_;
  ovk::io::UniqueFd output_;
  ovk::io::UniqueFd error_;
  std::optional<int> status_;
};

/// How a child run with its output captured ended (the one "ran a child"
/// outcome; `interrupted`: `cancelFd` became readable or `limit` passed, and
/// the child was ended), and what it printed. A child that did not start has
/// the reason in `error` and in `errorOutput` alike.
struct CapturedRun : ovk::process::RunOutcome {
  std::string output;
  std::string errorOutput;
};

/// Runs `argv` (as `as`, when given) with its output captured until it ends. When `cancelFd` (if
/// not -1) becomes readable or `limit` passes first, the child is terminated
/// and `interrupted` set. Blocks for as long as the child runs.
CapturedRun runCaptured(const std::vector<std::string>& argv, int cancelFd,
                        std::chrono::milliseconds limit, const RunAs* as = nullptr);

/// The same for a child already started with Streams::Capture: reads its
/// output until it ends (or is ended), and reaps it.
CapturedRun collect(ChildProcess& child, int cancelFd, std::chrono::milliseconds limit);

} // namespace ovk::capture
