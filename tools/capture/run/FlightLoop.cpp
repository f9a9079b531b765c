#include "run/FlightLoop.h"

#include "cli/CaptureExitCodes.h"
#include "flight/FlightInputs.h"
#include "flight/ProcessEvents.h"
#include "flight/SnapshotSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <poll.h>
#include <unistd.h>

namespace ovk::capture {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The CPU triggers read /proc/stat this often.
constexpr double kCpuReadInterval = 0.5;

} // namespace

int runFlight(const FlightSetting& setting, const FlightHooks& hooks, Cancellation& cancellation,
              Progress& progress) {
  const CaptureOptions& options = *setting.options;
  SnapshotSignal usr1;
  TerminalKeys keys;
  std::string error;
  auto socket = SnapshotSocket::listen(setting.owner, error);
  if (!socket) {
    progress.message("ovk-capture: " + error);
    return kExitFailed;
  }
  std::optional<ProcessEvents> events;
  if (!options.triggers.processes.empty()) {
    std::vector<std::string> exits, starts;
    for (const auto& trigger : options.triggers.processes)
      (trigger.onExit ? exits : starts).push_back(trigger.name);
    auto listening = ProcessEvents::listen(exits, starts, error);
    if (listening)
      events.emplace(std::move(*listening));
    if (!events) {
      progress.message("ovk-capture: " + error);
      return kExitFailed;
    }
  }
  std::vector<CpuTrigger> cpu;
  for (const auto& spec : options.triggers.cpu)
    cpu.emplace_back(spec);

  const auto began = Clock::now();
  // The rings fill anew from each snapshot on.
  auto ringsSince = began;
  auto lastCpuRead = began - std::chrono::hours(1);
  unsigned taken = 0;
  std::deque<std::string> kept;
  // A trigger waiting out --after: its reason and when it saves.
  std::string pending;
  Clock::time_point pendingAt{};

  progress.message("ovk-capture: flight recording: Enter or s here, SIGUSR1 (kill -USR1 " +
                   std::to_string(::getpid()) +
                   ") or ovk-capture --snapshot saves a bundle; Ctrl-C ends the flight");
  const auto save = [&](const std::string& reason, bool ending) {
    ProgressState state;
    state.step = Step::Recording;
    state.elapsed = secondsSince(began);
    state.snapshots = taken;
    state.saving = reason;
    progress.show(state);
    const auto asked = Clock::now();
    const std::string name =
        ending ? hooks.saveEnding(taken + 1) : hooks.saveBundle(taken + 1, reason);
    if (name.empty())
      return;
    ++taken;
    ringsSince = asked;
    progress.message("ovk-capture: bundle " + std::to_string(taken) + " (" + reason + "): " + name);
    kept.push_back(name);
    while (options.keep != 0 && kept.size() > options.keep) {
      hooks.removeBundle(kept.front());
      kept.pop_front();
    }
  };
  const auto trigger = [&](const std::string& reason) {
    if (!pending.empty())
      return;
    pending = reason;
    pendingAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.afterSeconds));
    if (options.afterSeconds > 0)
      progress.message("ovk-capture: " + reason + ": saving in " +
                       formatSeconds(options.afterSeconds));
  };

  for (;;) {
    ProgressState state;
    state.step = Step::Recording;
    state.elapsed = secondsSince(began);
    state.snapshots = taken;
    state.spanHeld =
        std::min<double>(secondsSince(ringsSince), static_cast<double>(setting.ringSeconds));
    progress.show(state);

    pollfd entries[7] = {{cancellation.wakeFd(), POLLIN, 0},
                         {cancellation.stopFd(), POLLIN, 0},
                         {setting.perfFd, POLLIN, 0},
                         {usr1.fd(), POLLIN, 0},
                         {keys.fd(), POLLIN, 0},
                         {socket->fd(), POLLIN, 0},
                         {events ? events->fd() : -1, POLLIN, 0}};
    int timeout = 200;
    if (!pending.empty())
      timeout = std::clamp(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                pendingAt - Clock::now())
                                                .count()),
                           0, timeout);
    const int ready = ::poll(entries, 7, timeout);
    if (ready < 0 && errno != EINTR) {
      progress.message(std::string("ovk-capture: cannot wait: ") + std::strerror(errno));
      return kExitFailed;
    }
    // A second Ctrl-C, or a cancel: the recording goes, the bundles stay.
    if (cancellation.signal() != 0)
      return exitForSignal(cancellation.signal());
    if (cancellation.stopRequested()) {
      // The first Ctrl-C: what led up to it is the last bundle.
      save("Ctrl-C", false);
      return 0;
    }
    if ((entries[2].revents & POLLIN) != 0) {
      progress.message("ovk-capture: the flight recording's perf ended (its lifetime, or "
                       "ended from outside); saving what it wrote as the last bundle");
      save("the recording's end", true);
      return 0;
    }
    if (usr1.take())
      trigger("SIGUSR1");
    if ((entries[4].revents & POLLIN) != 0 && keys.snapshotAsked())
      trigger("a key");
    if ((entries[5].revents & POLLIN) != 0) {
      std::string refused;
      const std::string answer = pending.empty()
                                     ? "saving bundle " + std::to_string(taken + 1)
                                     : "a bundle is already being saved (" + pending + ")";
      if (socket->accept(answer, refused))
        trigger("ovk-capture --snapshot");
      else if (!refused.empty())
        progress.message("ovk-capture: refused a snapshot request of " + refused);
    }
    if (events && (entries[6].revents & POLLIN) != 0)
      for (const auto& event : events->read())
        trigger(std::string(event.exited ? "exit:" : "start:") + event.name + " (pid " +
                std::to_string(event.pid) + ")");
    if (!cpu.empty() && secondsSince(lastCpuRead) >= kCpuReadInterval) {
      lastCpuRead = Clock::now();
      if (const auto times = readCpuTimes()) {
        const double now = secondsSince(began);
        for (auto& one : cpu)
          if (one.feed(now, *times))
            trigger("cpu>" + std::to_string(static_cast<int>(one.spec().percent)) + "% for " +
                    formatSeconds(one.spec().seconds));
      }
    }
    if (!pending.empty() && Clock::now() >= pendingAt) {
      const std::string reason = pending;
      save(reason, false);
      pending.clear();
    }
  }
}

} // namespace ovk::capture
