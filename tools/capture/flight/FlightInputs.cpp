#include "flight/FlightInputs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace ovk::capture {

namespace {

// The one SnapshotSignal's write end, for the handler. The handler counts
// itself in handlersRunning while it may write, so that the pipe is closed
// only once no handler can still write to its number (one may have begun on
// another thread just before the handler was removed).
std::atomic<int> signalWriteFd{-1};
std::atomic<int> handlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSnapshotSignal(int) {
  const int saved = errno;
  handlersRunning.fetch_add(1);
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    const unsigned char one = 1;
    ssize_t ignored = ::write(fd, &one, 1);
    (void)ignored;
  }
  handlersRunning.fetch_sub(1);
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

// A drain, not readAll: the terminal gives 0 once nothing more was typed
// (VMIN 0), and the keys are looked at as they come, none kept.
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
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  signalWriteFd.store(writeEnd_.get());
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
  // The ends close after this body; a handler that loaded the write end
  // before the store is out within its one write.
  while (handlersRunning.load() != 0)
    std::this_thread::yield();
}

// A drain, not readAll: the pipe is non-blocking, so its end is EAGAIN,
// which is no error here.
bool SnapshotSignal::take() {
  bool came = false;
  unsigned char buffer[64];
  while (::read(readEnd_.get(), buffer, sizeof buffer) > 0)
    came = true;
  return came;
}

} // namespace ovk::capture
