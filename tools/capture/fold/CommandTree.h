// The recorded command's processes as the capture saw them itself: the
// command (or the program given by --pid) and every process it made, however
// long ago. A report in memory mode keeps only its last minutes, whose fork
// records no longer name the parents of a build's long-lived processes, so
// the tree is followed while it runs: a thread reads the children of every
// process of the tree from /proc, and the capture is the tree's subreaper
// while it follows, so that a daemon the command leaves behind comes back
// to it instead of to init and stays in view.
#pragma once

#include "fold/StackFold.h"

#include "process/ProcessHandle.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace ovk::capture {

/// What the capture knows of the command it recorded.
struct CommandRecord {
  /// As the user typed it: "./hot 5".
  std::string name;
  std::int64_t root = 0;
  /// Every process of the tree seen while it ran, the root among them.
  std::set<std::int64_t> pids;
  /// A running program given by --pid: no exit status, no CPU time of its own.
  bool attached = false;
  /// The command's wait status once it ended.
  std::optional<int> waitStatus;
  std::optional<double> wallSeconds;
  /// User and system time of the command and the descendants it waited for.
  std::optional<double> cpuSeconds;
};

/// The processes of `known` and every process the report's fork records
/// show them making, and those made by these, and so on.
std::set<std::int64_t> withDescendants(const std::set<std::int64_t>& known,
                                       const std::vector<ProcessFork>& forks);

class CommandTree {
public:
  /// Follows `root` from now on: the command the capture just started
  /// (`ownChild`, which makes the capture the subreaper and measures the CPU
  /// time of its children), or a running program (--pid). Starts the
  /// following thread; the capture's main thread calls it and the rest.
  CommandTree(std::int64_t root, std::string name, bool ownChild);
  /// Stops following, if finish() did not.
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  /// Stops following once the command ended (with its wait status, once it
  /// is reaped) or the recording did; gives up being the subreaper and reaps
  /// the processes of the tree that came back to the capture and ended.
  /// Blocks until the thread has ended (one round of reads at most).
  void finish(std::optional<int> waitStatus);

  /// The record so far (complete after finish()).
  CommandRecord record() const;

private:
  void follow();
  void readChildren(std::int64_t pid, std::vector<std::int64_t>& found) const;

  const bool ownChild_;
  const std::chrono::steady_clock::time_point began_;
  double cpuAtStart_ = 0.0;
  // The capture's children when the following began: not the tree's.
  std::set<std::int64_t> foreign_;
  // Guards everything below; the thread writes, the main thread reads.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  CommandRecord record_;
  // The processes still there at the last round, read again at the next.
  std::set<std::int64_t> live_;
  // Processes of the tree that came back to the capture, to be reaped.
  std::vector<ovk::process::ProcessHandle> adopted_;
  std::thread thread_;
};

} // namespace ovk::capture
