#include "flight/FlightInputs.h"

#include "signals/HandlerWriteEnd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ovk::capture {

namespace {

// The one SnapshotSignal's write end, for the handler.
HandlerWriteEnd handlerEnd;

extern "C" void onSnapshotSignal(int) {
  handlerEnd.write(1);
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
  handlerEnd.publish(writeEnd_.get());
  struct sigaction action {};
  action.sa_handler = onSnapshotSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
}

SnapshotSignal::~SnapshotSignal() {
  // A late one must not end the tool while it ends the recording.
  ::signal(SIGUSR1, SIG_IGN);
  // The ends close after this body, once no handler holds the write end.
  handlerEnd.withdraw();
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
