#include "perf/TaskSnapshot.h"

#include "perf/PerfData.h"

#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace ovk::recorder {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for perf's answer in the fifo `ackFd`, or for perf's end.
bool waitForAnswer(int ackFd, const ovk::os::ProcessHandle& perf, Clock::time_point deadline) {
  std::string answer;
  pollfd fds[2] = {{ackFd, POLLIN, 0}, {static_cast<int>(perf.native()), POLLIN, 0}};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR)
      return false;
    if (r <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      char buffer[64];
      const ssize_t n = ::read(ackFd, buffer, sizeof buffer);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.find("ack") != std::string::npos)
          return true;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      fds[0].fd = -1;
    }
    if (fds[1].revents & POLLIN)
      return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

std::optional<TaskSnapshot> TaskSnapshot::begin(const TaskSnapshotRequest& request,
                                                Clock::time_point deadline, std::string& error) {
  if (::mkfifo(request.controlFifo.c_str(), 0600) != 0 ||
      ::mkfifo(request.ackFifo.c_str(), 0600) != 0) {
    error = std::string("cannot make its perf's fifos: ") + std::strerror(errno);
    return std::nullopt;
  }
  // As for the recording's perf: the answer's end opened first without
  // blocking, the "enable" left waiting in the control fifo.
  Fd ack{::open(request.ackFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  Fd control{::open(request.controlFifo.c_str(), O_RDWR | O_CLOEXEC)};
  Fd log{::open(request.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                0600)};
  if (ack.fd < 0 || control.fd < 0 || log.fd < 0 || ::write(control.fd, "enable\n", 7) != 7) {
    error = std::string("cannot open its perf's fifos or log: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Only the dummy event, which samples nothing and carries the task and
  // mapping records; the recording's clock and build-id form, so that its
  // records merge with the recording's. perf reads /proc before it waits
  // for the "enable".
  ovk::os::SpawnOptions options;
  options.program = request.perf;
  options.argv = {request.perf, "--buildid-dir", request.buildIdCache, "record", "-a", "-e",
                  "dummy", "-k", "CLOCK_MONOTONIC", "--no-bpf-event", "--buildid-mmap", "-q",
                  // 16 pages a CPU hold the side-band of its few moments.
                  "-m", "16", "-D", "-1", "--control",
                  "fifo:" + request.controlFifo + "," + request.ackFifo, "-o", request.path};
  options.input = ovk::os::StreamTarget::nullDevice();
  options.output = ovk::os::StreamTarget::descriptor(log.fd);
  options.errorOutput = ovk::os::StreamTarget::descriptor(log.fd);
  options.newSession = true;
  options.allSignalsToDefault = true;
  // A start killed meanwhile leaves no snapshot running.
  options.parentDeathSignal = SIGKILL;
  ovk::os::SpawnedProcess child;
  if (const int failure = ovk::os::spawn(options, child); failure != 0) {
    error = "cannot run " + request.perf + ": " + std::strerror(failure);
    return std::nullopt;
  }
  TaskSnapshot snapshot(std::move(child.handle), request.path);
  if (!waitForAnswer(ack.fd, snapshot.handle_, deadline)) {
    error = snapshot.handle_.hasExited() ? "its perf ended before it recorded"
                                         : "its perf did not begin in time";
    return std::nullopt;
  }
  return snapshot;
}

bool TaskSnapshot::finish(Clock::time_point deadline, std::string& error) {
  ::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_.native()), SIGINT, nullptr, 0);
  const bool ended = handle_.waitForExit(deadline);
  if (!ended)
    handle_.kill();
  const int status = handle_.reap();
  handle_.close();
  (void)status;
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
  handle_.kill();
  handle_.reap();
  handle_.close();
}

} // namespace ovk::recorder
