// The processes and mappings alive when a recording starts, kept beside a
// recording whose own perf cannot say them.
//
// A perf that overwrites its rings reads the running processes from /proc
// at its end, not at its start: a process alive at the start that ends
// before the stop, and whose birth is older than the rings, would keep no
// name and no mappings. The snapshot is a second perf with only perf's
// dummy event: it reads every process's task and mapping records from
// /proc (perf's own synthesis) and then records the task and mapping
// records of what starts meanwhile, until the recording's perf records
// them itself and the snapshot is finished. mergeReport (ReportMerge.h)
// puts its records ahead of the rings' at the stop. Its size grows with the
// processes and mappings alive at the start, not with the CPUs or the
// recording's length, and it holds no samples.
#pragma once

#include "process/ProcessHandle.h"

#include <chrono>
#include <optional>
#include <string>

namespace ovk::recorder {

struct TaskSnapshotRequest {
  /// perf's absolute path.
  std::string perf;
  std::string buildIdCache;
  /// The snapshot to write (a perf data file), and perf's log.
  std::string path;
  std::string logPath;
  /// Two fifo paths that do not exist yet, for perf's control and answer.
  std::string controlFifo;
  std::string ackFifo;
};

/// One snapshot's perf, from its start to its data written. Move-only; one
/// thread at a time. A snapshot dropped before finish() is killed (it dies
/// with the thread that began it too) and leaves an unfinished file.
class TaskSnapshot {
public:
  /// Starts the snapshot's perf and returns once it has read /proc and
  /// records what starts from then on; blocks until then, at most until
  /// `deadline`. Nothing, with `error` set, when it could not.
  static std::optional<TaskSnapshot> begin(const TaskSnapshotRequest& request,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::string& error);
  /// Ends the snapshot's perf and waits, until `deadline`, for its data.
  /// False, with `error` set and no file left, when it wrote none.
  bool finish(std::chrono::steady_clock::time_point deadline, std::string& error);

  TaskSnapshot(TaskSnapshot&& other) noexcept;
  TaskSnapshot& operator=(TaskSnapshot&&) = delete;
  TaskSnapshot(const TaskSnapshot&) = delete;
  TaskSnapshot& operator=(const TaskSnapshot&) = delete;
  ~TaskSnapshot();

private:
  TaskSnapshot(ovk::process::ProcessHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}
  ovk::process::ProcessHandle handle_;
  std::string path_;
};

} // namespace ovk::recorder
