/*
 * Starts perf's events through a pair of fifos: the enable command is queued before perf runs,
 * then one poll loop watches the answer fifo and the process together until the deadline.
 */
#include "perf/PerfControl.h"

#include "io/DescriptorIo.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ovk::recorder {

bool openPerfControl(const std::string& controlFifo, const std::string& ackFifo,
                     PerfControlEnds& ends) {
  ends.ack.reset(::open(ackFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ends.control.reset(::open(controlFifo.c_str(), O_RDWR | O_CLOEXEC));
  // Nothing is written unless both ends opened.
  return ends.ack && ends.control && io::writeAll(ends.control.get(), "enable\n");
}

Activation waitForActivation(int ackFd, const ovk::process::ProcessHandle& perf,
                             std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // Kept across reads, since the answer may arrive in pieces, such as "a" and then "ck".
  std::string answer;
  pollfd fds[2] = {{ackFd, POLLIN, 0}, {static_cast<int>(perf.native()), POLLIN, 0}};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Whole milliseconds only, so less than one left already counts as timed out.
    if (left.count() <= 0)
      return Activation::TimedOut;
    // A signal only shortens the wait: the deadline is taken anew.
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR)
      return perf.hasExited() ? Activation::Exited : Activation::TimedOut;
    if (r <= 0)
      continue;
    // Looked at before the exit, so an answer from a perf that has just ended still counts as
    // Active.
    if (fds[0].revents & POLLIN) {
      char buffer[64];
      const ssize_t n = ::read(ackFd, buffer, sizeof buffer);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.find("ack") != std::string::npos)
          return Activation::Active;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // perf closed its end: only its exit is left to wait for.
      fds[0].fd = -1;
    }
    if (fds[1].revents & POLLIN)
      return Activation::Exited;
  }
}

} // namespace ovk::recorder
