#include "flight/FlightInputs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::capture {

namespace {

// Written by the handler; the one SnapshotSignal's pipe.
std::atomic<int> signalWriteFd{-1};

extern "C" void onSnapshotSignal(int) {
  const int saved = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    const unsigned char one = 1;
    ssize_t ignored = ::write(fd, &one, 1);
    (void)ignored;
  }
  errno = saved;
}

} // namespace

TerminalKeys::TerminalKeys() {
  if (::isatty(0) != 1 || ::tcgetattr(0, &saved_) != 0)
    return;
  termios keys = saved_;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(0, TCSANOW, &keys) == 0;
}

TerminalKeys::~TerminalKeys() {
  if (active_)
    ::tcsetattr(0, TCSANOW, &saved_);
}

bool TerminalKeys::snapshotAsked() {
  bool asked = false;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i)
      asked =
          asked || buffer[i] == '\n' || buffer[i] == '\r' || buffer[i] == 's' || buffer[i] == 'S';
  }
  return asked;
}

SnapshotSignal::SnapshotSignal() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  signalWriteFd.store(fds_[1]);
  struct sigaction action {};
  action.sa_handler = onSnapshotSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
}

SnapshotSignal::~SnapshotSignal() {
  // A late one must not end the tool while it ends the recording.
  ::signal(SIGUSR1, SIG_IGN);
  signalWriteFd.store(-1);
  for (const int fd : fds_)
    if (fd >= 0)
      ::close(fd);
}

bool SnapshotSignal::take() {
  bool came = false;
  unsigned char buffer[64];
  while (::read(fds_[0], buffer, sizeof buffer) > 0)
    came = true;
  return came;
}

} // namespace ovk::capture
