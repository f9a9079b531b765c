// record: from an active recording to the moment it should stop. The
// progress line is redrawn while the run waits on the clock, the recorded
// command (or the program --pid follows), Ctrl-C's watcher and the core.
#include "run/CaptureRun.h"

#include "channel/ChannelMessage.h"
#include "io/DescriptorIo.h"
#include "io/Interrupted.h"
#include "process/ProcessHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

using Clock = CaptureRun::Clock;

constexpr auto kCommandGrace = std::chrono::seconds(3);

// What the recording waits on besides the clock: the recorded command, or
// the running program --pid follows.
struct Watched {
  std::optional<ChildProcess> child;
  ovk::process::ProcessHandle program;
  // Readable once the command or the program has ended; -1 for neither.
  int endFd() const { return child ? child->pidfd() : static_cast<int>(program.native()); }
};

// The recording cannot go on: the core discards it. The exit status.
int discardAndFail(CaptureRun& run, const std::string& message) {
  tell(run, "discard");
  ChannelMessage ignored;
  std::string error;
  awaitAnswer(run, ignored, error);
  return run.fail(message);
}

// Starts the command, or follows --pid's program, as a command is. 0, or
// the exit status.
int startWatched(CaptureRun& run, Watched& watched) {
  const CaptureOptions& options = run.options;
  std::string error;
  if (!options.command.empty()) {
    if (auto child = run.user.start(options.command, ChildProcess::Streams::Inherit, error))
      watched.child.emplace(std::move(*child));
    else
      return discardAndFail(run, "cannot run the command to record: " + error);
    std::string label = fs::path(options.command.front()).filename().string();
    for (auto argument = options.command.begin() + 1; argument != options.command.end(); ++argument)
      label += " " + *argument;
    run.commandTree = std::make_unique<CommandTree>(watched.child->pid(), label, true);
  }
  if (options.pid) {
    watched.program = ovk::process::ProcessHandle::open(*options.pid);
    if (!watched.program.isOpen()) {
      const std::string why = std::strerror(errno);
      return discardAndFail(run,
                            "cannot follow --pid " + std::to_string(*options.pid) + ": " + why);
    }
    std::string name;
    io::readSmallFile("/proc/" + std::to_string(*options.pid) + "/comm", name);
    run.commandTree =
        std::make_unique<CommandTree>(*options.pid, name.substr(0, name.find('\n')), false);
  }
  return 0;
}

// The command got the terminal's Ctrl-C itself; it has a moment to end on
// its own before it is ended. Its wait status.
int endCommand(CaptureRun& run, ChildProcess& child) {
  pollfd done{child.pidfd(), POLLIN, 0};
  const auto deadline = Clock::now() + kCommandGrace;
  while (Clock::now() < deadline && run.cancellation->signal() == 0 && ::poll(&done, 1, 50) == 0) {
  }
  return (done.revents & POLLIN) != 0 ? child.wait() : child.terminate(kCommandGrace);
}

// What the core said while the recording runs. Nothing to go on, 0 to
// stop now, or the exit status.
std::optional<int> hearWhileRecording(CaptureRun& run, Watched& watched) {
  ChannelMessage message;
  std::string error;
  const Heard heard = hear(run, message, error);
  if (heard == Heard::Message && message.verb == "note") {
    run.progress.message("ovk-capture: " + message.text);
    return std::nullopt;
  }
  // perf ended early (killed, its disk full, its lifetime over): the stop
  // places what it wrote, now rather than at the planned end.
  if (heard == Heard::Message && message.verb == "ended")
    return 0;
  // Ended by the machine's administrator, the core stops and keeps the
  // recording itself: the stop waits for its answer.
  if (heard == Heard::Message && takeCoresEnd(run, message)) {
    if (watched.child)
      run.commandStatus = watched.child->terminate(kCommandGrace);
    return 0;
  }
  if (watched.child)
    watched.child->terminate(kCommandGrace);
  return coreGone(run, heard == Heard::Message ? "'" + message.verb + "'" : error,
                  "while recording");
}

// One wait of at most `wait` seconds on all the recording waits on. Nothing
// to go on waiting, 0 to go on to the stop, or the exit status.
std::optional<int> waitOnce(CaptureRun& run, Watched& watched, double wait) {
  Cancellation& cancellation = *run.cancellation;
  Channel& channel = run.core.channel();
  pollfd entries[4] = {{cancellation.wakeFd(), POLLIN, 0},
                       {watched.endFd(), POLLIN, 0},
                       {cancellation.stopFd(), POLLIN, 0},
                       {channel.fd(), POLLIN, 0}};
  const int timeout = std::max(1, static_cast<int>(wait * 1000.0 + 0.5));
  if (!channel.buffered() &&
      io::retryInterrupted([&] { return ::poll(entries, 4, timeout); }) < 0) {
    const std::string why = std::strerror(errno);
    tell(run, "discard");
    return run.fail("cannot wait: " + why);
  }
  if (cancellation.signal() != 0) {
    // The watcher has asked the core to discard; the command goes too.
    if (watched.child)
      watched.child->terminate(kCommandGrace);
    ChannelMessage answer;
    std::string error;
    awaitAnswer(run, answer, error);
    return run.cancelled("the recording was discarded");
  }
  const bool ended = (entries[1].revents & POLLIN) != 0;
  if (watched.child && ended) {
    run.commandStatus = watched.child->wait();
    run.commandTree->finish(run.commandStatus);
    return 0;
  }
  if (watched.program.isOpen() && ended)
    return 0;
  if (cancellation.stopRequested()) {
    if (watched.child)
      run.commandStatus = endCommand(run, *watched.child);
    return 0;
  }
  if ((entries[3].revents & (POLLIN | POLLHUP)) != 0 || channel.buffered())
    return hearWhileRecording(run, watched);
  return std::nullopt;
}

} // namespace

int recordUntilEnd(CaptureRun& run) {
  const CaptureOptions& options = run.options;
  Watched watched;
  if (const int status = startWatched(run, watched); status != 0)
    return status;
  const bool redraw = ::isatty(STDERR_FILENO) == 1;
  const auto began = Clock::now();
  ProgressState state;
  state.step = Step::Recording;
  state.total = options.durationSeconds;
  state.spanHeld = static_cast<double>(run.ringSeconds.value_or(0));
  if (!options.command.empty())
    state.command = fs::path(options.command.front()).filename().string();
  else if (options.pid)
    state.command = run.commandTree->record().name;
  for (;;) {
    state.elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    run.progress.show(state);
    if (state.total && state.elapsed >= *state.total)
      break;
    double wait = redraw ? 0.2 : 1.0;
    if (state.total)
      wait = std::min(wait, *state.total - state.elapsed);
    if (const std::optional<int> next = waitOnce(run, watched, wait)) {
      if (*next != 0)
        return *next;
      break;
    }
  }
  if (run.commandTree)
    run.commandTree->finish(run.commandStatus);
  return 0;
}

} // namespace ovk::capture
