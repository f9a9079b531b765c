/*
 * Runs a second, short-lived perf that writes down the tasks and mappings of the machine. begin()
 * makes the fifos, opens the log, spawns perf and returns only once perf is active; finish()
 * interrupts it and accepts the file only if it is complete. The process handle carries the
 * ownership between them: while it is open the destructor kills and reaps the child, and finish()
 * closes it to end that duty.
 */
#include "perf/TaskSnapshot.h"

#include "perf/PerfControl.h"
#include "perf/PerfData.h"

#include "io/UniqueFd.h"
#include "process/RunOutcome.h"
#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

std::optional<TaskSnapshot> TaskSnapshot::begin(const TaskSnapshotRequest& request,
                                                Clock::time_point deadline, std::string& error) {
  // mkfifo fails on a path that already exists, so each snapshot needs fresh fifo paths.
  if (::mkfifo(request.controlFifo.c_str(), 0600) != 0 ||
      ::mkfifo(request.ackFifo.c_str(), 0600) != 0) {
    error = std::string("cannot make its perf's fifos: ") + std::strerror(errno);
    return std::nullopt;
  }
  PerfControlEnds ends;
  const bool controlled = openPerfControl(request.controlFifo, request.ackFifo, ends);
  // Append mode keeps perf's output and error text from overwriting what the log holds, and
  // O_NOFOLLOW refuses a symbolic link at the path.
  const io::UniqueFd log(::open(request.logPath.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!controlled || !log) {
    error = std::string("cannot open its perf's fifos or log: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Only the dummy event, which samples nothing and carries the task and
  // mapping records; the recording's clock and build-id form, so that its
  // records merge with the recording's. perf reads /proc before it waits
  // for the "enable".
  ovk::process::SpawnOptions options;
  options.program = request.perf;
  options.argv = {request.perf, "--buildid-dir", request.buildIdCache, "record", "-a", "-e",
                  "dummy", "-k", "CLOCK_MONOTONIC", "--no-bpf-event", "--buildid-mmap", "-q",
                  // 16 pages a CPU hold the side-band of its few moments.
                  "-m", "16", "-D", "-1", "--control",
                  "fifo:" + request.controlFifo + "," + request.ackFifo, "-o", request.path};
  options.input = ovk::process::StreamTarget::nullDevice();
  options.output = ovk::process::StreamTarget::descriptor(log.get());
  options.errorOutput = ovk::process::StreamTarget::descriptor(log.get());
  // In a session of its own, perf does not get the terminal's Ctrl-C; finish() decides when it
  // stops.
  options.newSession = true;
  options.allSignalsToDefault = true;
  // A start killed meanwhile leaves no snapshot running.
  options.parentDeathSignal = SIGKILL;
  ovk::process::SpawnedProcess child;
  if (const int failure = ovk::process::spawn(options, child); failure != 0) {
    error = "cannot run " + request.perf + ": " + std::strerror(failure);
    return std::nullopt;
  }
  // The snapshot owns the child before the wait starts, so the failure return below kills and
  // reaps it through the destructor.
  TaskSnapshot snapshot(std::move(child.handle), request.path);
  if (waitForActivation(ends.ack.get(), snapshot.handle_, deadline) != Activation::Active) {
    error = snapshot.handle_.hasExited() ? "its perf ended before it recorded"
                                         : "its perf did not begin in time";
    return std::nullopt;
  }
  return snapshot;
}

bool TaskSnapshot::finish(Clock::time_point deadline, std::string& error) {
  // SIGINT makes perf record stop and write out its data, where SIGKILL would leave the file
  // unfinished.
  handle_.signal(SIGINT);
  const bool ended = !ovk::process::waitUntilDone(handle_, deadline).interrupted;
  handle_.close();
  // An ended process is not enough: perf may have exited early, so the file itself is checked.
  if (ended && checkPerfDataFile(path_) == PerfDataStatus::Complete)
    return true;
  error = ended ? "its perf wrote no whole data" : "its perf did not write its data in time";
  ::unlink(path_.c_str());
  return false;
}

TaskSnapshot::TaskSnapshot(TaskSnapshot&& other) noexcept
    : handle_(std::move(other.handle_)), path_(std::move(other.path_)) {}

TaskSnapshot::~TaskSnapshot() {
  if (!handle_.isOpen())
    return;
  // Kill comes before reap so that the wait is for a dying process, and close comes last because
  // both need the handle.
  handle_.kill();
  handle_.reap();
  handle_.close();
}

} // namespace ovk::recorder
