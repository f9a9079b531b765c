// The perf process that records, held by a pidfd (ovk::process::ProcessHandle).
//
// perf outlives the command that launched it: a start leaves it running and
// exits, and a later stop or cancel finds it again by the identity in the
// state file. A pid alone could name another process by then, so a process
// is taken as "ours" only when its start time and the boot id match too, and
// that check is made after the pidfd is open: from then on the handle cannot
// slip to another process.
#pragma once

#include "state/RecordingState.h"

#include "process/ProcessHandle.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder {

/// perf's absolute path (as root only from a trusted folder).
std::optional<std::string> findPerf();

/// This boot's id (/proc/sys/kernel/random/boot_id), empty when unreadable.
std::string currentBootId();

class PerfProcess {
public:
  struct Launch {
    std::string program;
    std::vector<std::string> arguments; ///< without the program name
    std::string workingDirectory;
    std::string logPath; ///< perf's stdout and stderr go here
  };

  /// Starts perf detached from the caller: in a session of its own (no
  /// controlling terminal, its own process group), with stdin from /dev/null,
  /// no descriptor but the standard three, default signal dispositions and an
  /// empty signal mask. Nothing, with `error` set, when it did not start.
  static std::optional<PerfProcess> launch(const Launch& launch, std::string& error);

  /// Finds the process `identity` names. Nothing when it has ended (a zombie
  /// counts as ended) or the pid now names another process.
  static std::optional<PerfProcess> attach(const PerfIdentity& identity);

  const PerfIdentity& identity() const { return identity_; }
  bool hasExited() const { return handle_.hasExited(); }
  /// How perf ended, once whoever adopted it has reaped it (ProcessHandle.h).
  std::optional<int> endingSeenByHandle(std::chrono::steady_clock::time_point deadline) const {
    return handle_.endingSeenByHandle(deadline);
  }
  bool waitForExit(std::chrono::steady_clock::time_point deadline) const {
    return handle_.waitForExit(deadline);
  }
  /// SIGINT: perf stops recording, writes its data and exits.
  void interrupt() const;
  /// SIGUSR2: a flight recording's perf writes its rings out into a file of
  /// its own and goes on recording.
  void requestDump() const;
  /// SIGKILL: perf ends at once; its data is left incomplete.
  void kill() const { handle_.kill(); }
  /// Only for a process this one launched: reaps it once it has exited and
  /// gives its wait status, or -1.
  int reapChild();
  /// The handle, for waiting on perf beside other descriptors.
  const ovk::process::ProcessHandle& handle() const { return handle_; }
  /// The pidfd, for waiting on perf beside other descriptors.
  int pollFd() const { return static_cast<int>(handle_.native()); }

private:
  PerfProcess(ovk::process::ProcessHandle handle, PerfIdentity identity)
      : handle_(std::move(handle)), identity_(std::move(identity)) {}
  ovk::process::ProcessHandle handle_;
  PerfIdentity identity_;
};

/// Live perf processes of this user whose command line names `spoolPath`,
/// except `keep`: perf processes a recorder launched and lost track of.
std::vector<std::int64_t> strayPerfProcesses(const std::string& spoolPath, std::int64_t keep);
/// Kills the process `pid` if it still is such a perf process.
void killStrayPerf(std::int64_t pid, const std::string& spoolPath);

} // namespace ovk::recorder
