// The user's side of the channel to the root core (core/CoreSession.h): what
// every stage says to it and hears from it.
#include "run/CaptureRun.h"

#include "channel/ChannelMessage.h"
#include "cli/CaptureExitCodes.h"
#include "io/Interrupted.h"

#include <csignal>
#include <poll.h>

namespace ovk::capture {
namespace {

// The core's words whose rest is free text (core/CoreSession.h).
const std::vector<std::string> kCoreTextVerbs{"note", "rescued", "failed", "refused", "unelevated"};

} // namespace

int CaptureRun::fail(const std::string& message) {
  progress.message("ovk-capture: " + message);
  return kExitFailed;
}

int CaptureRun::cancelled(const std::string& what) {
  cancellation->settle();
  progress.message("ovk-capture: cancelled: " + what);
  return exitForSignal(cancellation->signal());
}

Heard hear(CaptureRun& run, ChannelMessage& message, std::string& error) {
  switch (run.core.channel().receive(message, kCoreTextVerbs, {}, error)) {
  case Channel::Got::Message:
    return Heard::Message;
  case Channel::Got::Closed:
    return Heard::Closed;
  case Channel::Got::Bad:
    break;
  }
  return Heard::Bad;
}

Heard awaitAnswer(CaptureRun& run, ChannelMessage& message, std::string& error, int wakeFd) {
  Channel& channel = run.core.channel();
  bool woken = false;
  for (;;) {
    if (wakeFd >= 0 && !woken && !channel.buffered()) {
      pollfd entries[2] = {{channel.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (io::retryInterrupted([&] { return ::poll(entries, 2, -1); }) < 0)
        return Heard::Bad;
      if ((entries[1].revents & POLLIN) != 0 && (entries[0].revents & POLLIN) == 0) {
        // A signal while the core starts: nothing worth keeping yet.
        woken = true;
        tell(run, "discard");
        continue;
      }
    }
    const Heard heard = hear(run, message, error);
    if (heard != Heard::Message || !takeUnasked(run, message))
      return heard;
  }
}

// The core's words that answer nothing: a note (shown), perf's own end
// (which matters only while waiting to stop, Record.cpp, and to a flight,
// which watches perf itself), a flight's process events (kept for its
// loop) and the core's word that it was ended (whatever it answers next is
// its own stop's end).
bool takeUnasked(CaptureRun& run, const ChannelMessage& message) {
  if (message.verb == "note") {
    run.progress.message("ovk-capture: " + message.text);
  } else if (message.verb == "process") {
    std::string error;
    if (const auto event = parseProcessEventMessage(message, error))
      run.heardEvents.push_back(*event);
    else
      run.progress.message("ovk-capture: warning: the capture's root core sent " + error);
  } else if (message.verb == "terminated") {
    return takeCoresEnd(run, message);
  } else if (message.verb != "ended") {
    return false;
  }
  return true;
}

bool takeCoresEnd(CaptureRun& run, const ChannelMessage& message) {
  if (message.verb != "terminated")
    return false;
  run.progress.message("ovk-capture: the capture's root core was asked to end (SIGTERM); it stops "
                       "the recording and keeps it");
  run.coreStopping = true;
  // Cut short by a signal as surely as by the user's own Ctrl-C: the summary
  // and the exit status say so alike.
  int none = 0;
  run.interruptedBy.compare_exchange_strong(none, SIGTERM);
  return true;
}

void tell(CaptureRun& run, const char* verb) {
  ChannelMessage message;
  message.verb = verb;
  std::string ignored;
  run.core.channel().send(message, ignored);
}

int coreGone(CaptureRun& run, const std::string& error, const char* when) {
  if (!error.empty())
    return run.fail("the capture's root core said something out of turn " + std::string(when) +
                    " (" + error + ")");
  return run.fail(std::string("the capture's root core ended ") + when +
                  "; whatever it recorded it stopped and kept (see the recorder's log)");
}

} // namespace ovk::capture
