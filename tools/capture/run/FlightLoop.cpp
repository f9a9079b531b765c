/*
 * Runs one flight as a single poll loop: runFlight() opens the snapshot socket and hands it to a
 * FlightRun, whose run() waits, checks for the endings first and only then collects triggers. Each
 * trigger, whatever its source, goes through trigger(), which merely notes a reason in pending_
 * and a due time; the save follows at the bottom of the loop once that time has come. At most one
 * save is pending. The hooks run on this same thread, so nothing else is served until a save
 * returns.
 */
#include "run/FlightLoop.h"

#include "cli/CaptureExitCodes.h"
#include "flight/FlightInputs.h"
#include "flight/SnapshotSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace ovk::capture {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The CPU triggers read /proc/stat this often.
constexpr double kCpuReadInterval = 0.5;

// One flight: the triggers it listens to and what it has saved. Main thread.
class FlightRun {
public:
  // Keeps references to the setting, its options, the hooks, the cancellation and the progress, so
  // all of them must outlive the flight, and setting.options must not be null. The socket is moved
  // in and owned.
  FlightRun(const FlightSetting& setting, const FlightHooks& hooks, Cancellation& cancellation,
            Progress& progress, SnapshotSocket socket)
      : setting_(setting), options_(*setting.options), hooks_(hooks), cancellation_(cancellation),
        progress_(progress), socket_(std::move(socket)) {
    for (const auto& spec : options_.triggers.cpu)
      cpu_.emplace_back(spec);
  }
  int run();

private:
  // Indexes into the poll array in run(), which must list its descriptors in this same order;
  // kEntries, last, is their number.
  enum Entry { kWake, kStop, kPerf, kSignal, kKeys, kSocket, kCore, kEntries };
  void showProgress(const std::string& saving = {});
  int pollTimeout() const;
  void save(const std::string& reason, bool ending);
  void trigger(const std::string& reason);
  void answerSocket();
  bool hearCore(bool readable);
  void readCpu();

  const FlightSetting& setting_;
  const CaptureOptions& options_;
  const FlightHooks& hooks_;
  Cancellation& cancellation_;
  Progress& progress_;
  SnapshotSocket socket_;
  SnapshotSignal usr1_;
  TerminalKeys keys_;
  std::vector<CpuTrigger> cpu_;
  // Must stay above ringsSince_ and lastCpuRead_: both start from it, and members are initialised
  // in the order of their declaration.
  const Clock::time_point began_ = Clock::now();
  // The rings fill anew from each snapshot on.
  Clock::time_point ringsSince_ = began_;
  // An hour back, so that the first readCpu() passes the interval check at once.
  Clock::time_point lastCpuRead_ = began_ - std::chrono::hours(1);
  unsigned taken_ = 0;
  std::deque<std::string> kept_;
  // A trigger waiting out --after: its reason and when it saves.
  std::string pending_;
  // Meaningful only while pending_ is not empty.
  Clock::time_point pendingAt_{};
};

void FlightRun::showProgress(const std::string& saving) {
  ProgressState state;
  state.step = Step::Recording;
  state.elapsed = secondsSince(began_);
  state.snapshots = taken_;
  state.saving = saving;
  if (saving.empty())
    state.spanHeld =
        std::min<double>(secondsSince(ringsSince_), static_cast<double>(setting_.ringSeconds));
  progress_.show(state);
}

// Waits at most 200 ms, so that the progress line and the CPU triggers are served even when no
// descriptor wakes the loop. A save due in 50 ms shortens the wait to about 50, and an overdue one
// gives 0, since poll would take a negative timeout as forever.
int FlightRun::pollTimeout() const {
  if (pending_.empty())
    return 200;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(pendingAt_ - Clock::now()).count();
  return std::clamp(static_cast<int>(left), 0, 200);
}

void FlightRun::save(const std::string& reason, bool ending) {
  showProgress(reason);
  // Noted before the hook runs, so that the time a slow save takes counts towards what the rings
  // hold again.
  const auto asked = Clock::now();
  const std::string name =
      ending ? hooks_.saveEnding(taken_ + 1) : hooks_.saveBundle(taken_ + 1, reason);
  // A failed save changes no count: the next bundle gets the same number, and no older bundle is
  // removed.
  if (name.empty())
    return;
  ++taken_;
  ringsSince_ = asked;
  progress_.message("ovk-capture: bundle " + std::to_string(taken_) + " (" + reason + "): " + name);
  kept_.push_back(name);
  // 0 keeps them all. With --keep 2, the third bundle makes three names and the oldest goes, but
  // only after the new one has been saved.
  while (options_.keep != 0 && kept_.size() > options_.keep) {
    hooks_.removeBundle(kept_.front());
    kept_.pop_front();
  }
}

// The first reason wins and its due time is not pushed back: with --after 5, a key at 10 s and
// SIGUSR1 at 12 s give one bundle at about 15 s, for the key.
void FlightRun::trigger(const std::string& reason) {
  if (!pending_.empty())
    return;
  pending_ = reason;
  pendingAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options_.afterSeconds));
  if (options_.afterSeconds > 0)
    progress_.message("ovk-capture: " + reason + ": saving in " +
                      formatSeconds(options_.afterSeconds));
}

void FlightRun::answerSocket() {
  std::string refused;
  // Composed before trigger() can change pending_. A request accepted while a save is pending
  // still reaches trigger(), which then ignores it.
  const std::string answer = pending_.empty()
                                 ? "saving bundle " + std::to_string(taken_ + 1)
                                 : "a bundle is already being saved (" + pending_ + ")";
  if (socket_.accept(answer, refused))
    trigger("ovk-capture --snapshot");
  else if (!refused.empty())
    progress_.message("ovk-capture: refused a snapshot request of " + refused);
}

bool FlightRun::hearCore(bool readable) {
  std::vector<ForwardedEvent> heard;
  // Called on every pass, readable or not, since events may have come in during a save. Without
  // the hook there is no core to lose, which counts as success.
  if (hooks_.hearCore && !hooks_.hearCore(readable, heard))
    return false;
  for (const auto& [event, more] : heard)
    trigger(std::string(event.exited ? "exit:" : "start:") + event.name + " (pid " +
            std::to_string(event.pid) +
            (more != 0 ? ", and " + std::to_string(more) + " more" : std::string()) + ")");
  return true;
}

void FlightRun::readCpu() {
  if (cpu_.empty() || secondsSince(lastCpuRead_) < kCpuReadInterval)
    return;
  // Noted even when the read yields nothing, so a failed read is tried again only after the
  // interval.
  lastCpuRead_ = Clock::now();
  if (const auto times = readCpuTimes()) {
    const double now = secondsSince(began_);
    for (auto& one : cpu_)
      if (one.feed(now, *times))
        trigger("cpu>" + std::to_string(static_cast<int>(one.spec().percent)) + "% for " +
                formatSeconds(one.spec().seconds));
  }
}

int FlightRun::run() {
  progress_.message("ovk-capture: flight recording: Enter or s here, SIGUSR1 (kill -USR1 " +
                    std::to_string(::getpid()) +
                    ") or ovk-capture --snapshot saves a bundle; Ctrl-C ends the flight");
  for (;;) {
    showProgress();
    // Built anew on each pass, so that after an interrupted poll every revents is still 0 and the
    // pass goes on with nothing marked ready. poll skips entries whose descriptor is -1, as perfFd
    // and coreFd may be.
    pollfd entries[kEntries] = {{cancellation_.wakeFd(), POLLIN, 0},
                                {cancellation_.stopFd(), POLLIN, 0},
                                {setting_.perfFd, POLLIN, 0},
                                {usr1_.fd(), POLLIN, 0},
                                {keys_.fd(), POLLIN, 0},
                                {socket_.fd(), POLLIN, 0},
                                {setting_.coreFd, POLLIN, 0}};
    if (::poll(entries, kEntries, pollTimeout()) < 0 && errno != EINTR) {
      progress_.message(std::string("ovk-capture: cannot wait: ") + std::strerror(errno));
      return kExitFailed;
    }
    // A second Ctrl-C, or a cancel: the recording goes, the bundles stay.
    if (cancellation_.signal() != 0)
      return exitForSignal(cancellation_.signal());
    // A save still waiting out --after is dropped here; the Ctrl-C bundle is made at once in its
    // place.
    if (cancellation_.stopRequested()) {
      // The first Ctrl-C: what led up to it is the last bundle.
      save("Ctrl-C", false);
      return 0;
    }
    // Before perf's end: a core that was ended says so before it ends perf.
    if (!hearCore(entries[kCore].revents != 0))
      return kExitFailed;
    // A pidfd turns readable when its process ends, so POLLIN here means an exit, not data.
    if ((entries[kPerf].revents & POLLIN) != 0) {
      progress_.message("ovk-capture: the flight recording's perf ended (its lifetime, or "
                        "ended from outside); saving what it wrote as the last bundle");
      save("the recording's end", true);
      return 0;
    }
    if (usr1_.take())
      trigger("SIGUSR1");
    if ((entries[kKeys].revents & POLLIN) != 0 && keys_.snapshotAsked())
      trigger("a key");
    if ((entries[kSocket].revents & POLLIN) != 0)
      answerSocket();
    readCpu();
    // Last in the pass, so that without --after a trigger heard above is saved in this same pass.
    if (!pending_.empty() && Clock::now() >= pendingAt_) {
      // Emptied along with the read, or the next pass would save again and trigger() would turn
      // down new reasons.
      const std::string reason = std::exchange(pending_, std::string());
      save(reason, false);
    }
  }
}

} // namespace

int runFlight(const FlightSetting& setting, const FlightHooks& hooks, Cancellation& cancellation,
              Progress& progress) {
  std::string error;
  auto socket = SnapshotSocket::listen(setting.owner, error);
  if (!socket) {
    progress.message("ovk-capture: " + error);
    return kExitFailed;
  }
  FlightRun flight(setting, hooks, cancellation, progress, std::move(*socket));
  return flight.run();
}

} // namespace ovk::capture
