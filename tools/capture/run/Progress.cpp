/*
 * Turns a ProgressState into one line of text and writes it to a stream. progressText() builds the
 * text without shared state; show() then decides under the lock whether it needs writing,
 * comparing it with the last text when redrawing, or the step and tick with the last ones in plain
 * mode. lineOpen_ records that the redrawn line still lacks its newline, and message() and
 * finish() use it to clear or close that line.
 */
#include "run/Progress.h"

#include <cmath>

namespace ovk::capture {
namespace {

constexpr double kPlainLineInterval = 10.0;

} // namespace

std::string formatSeconds(double seconds) {
  // Rounds down and turns negative values into 0: 59.9 gives "59 s" and 65 gives "1:05". Minutes
  // are not split into hours, so 3661 gives "61:01".
  const long whole = seconds <= 0.0 ? 0 : static_cast<long>(std::floor(seconds));
  if (whole < 60)
    return std::to_string(whole) + " s";
  const long minutes = whole / 60;
  const long rest = whole % 60;
  return std::to_string(minutes) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::string progressText(const ProgressState& state) {
  switch (state.step) {
  case Step::Starting:
    return "starting the recorder (profiles " + state.profiles + ")";
  case Step::Recording: {
    // Memory mode: once the recording outgrows its rings, the line says how
    // much of it the report will hold.
    const std::string held =
        !state.snapshots && state.spanHeld > 0 && state.elapsed > state.spanHeld
            ? ", the rings hold the last " + formatSeconds(state.spanHeld)
            : "";
    // Tests that a count is present, not that it is above 0: a flight that has saved nothing yet
    // also comes here and says "0 snapshots taken".
    if (state.snapshots) {
      const std::string head = "flight: " + formatSeconds(state.elapsed) +
                               ", the rings hold the last " + formatSeconds(state.spanHeld) + ", " +
                               std::to_string(*state.snapshots) + " snapshot" +
                               (*state.snapshots == 1 ? "" : "s") + " taken";
      return head + (state.saving.empty() ? " (Enter or s saves one, Ctrl-C ends)"
                                          : "; saving one (" + state.saving + ")");
    }
    if (state.total) {
      // The time left is rounded up because the elapsed time is rounded down, so that the two add
      // up: 2.4 s into 5 s reads as 2 s done and 3 s left. Past the planned end it stays at 0.
      const double left = *state.total - state.elapsed;
      return "recording: " + formatSeconds(state.elapsed) + " of " + formatSeconds(*state.total) +
             ", " + formatSeconds(std::ceil(left > 0.0 ? left : 0.0)) + " left" + held;
    }
    if (state.command.empty())
      return "recording until stopped (Ctrl-C stops and keeps it): " +
             formatSeconds(state.elapsed) + held;
    return "recording while " + state.command + " runs: " + formatSeconds(state.elapsed) + held;
  }
  case Step::Stopping:
    return "stopping the recorder, writing the report";
  case Step::Summarising:
    return "reading the report" + (state.detail.empty() ? "" : ": " + state.detail);
  case Step::Packing:
    return "packing the ZIP";
  }
  return {};
}

Progress::Progress(std::FILE* stream, bool redraw) : stream_(stream), redraw_(redraw) {}

Progress::~Progress() {
  finish();
}

void Progress::show(const ProgressState& state) {
  const std::string text = progressText(state);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (redraw_) {
    if (text == lastText_ && lineOpen_)
      return;
    // Carriage return, the text, then erase whatever a longer line left.
    std::fprintf(stream_, "\r%s\033[K", text.c_str());
    std::fflush(stream_);
    lineOpen_ = true;
    lastText_ = text;
    return;
  }
  // The tick counts whole intervals: 9.9 s gives 0 and 10 s gives 1. The other steps stay at 0 and
  // so get one line each time they begin. A change in the text alone, such as a bundle's reason,
  // writes nothing.
  const long tick = state.step == Step::Recording || state.step == Step::Summarising
                        ? static_cast<long>(std::floor(state.elapsed / kPlainLineInterval))
                        : 0;
  if (lastStep_ == state.step && tick == lastTick_)
    return;
  lastStep_ = state.step;
  lastTick_ = tick;
  std::fprintf(stream_, "%s\n", text.c_str());
  std::fflush(stream_);
}

void Progress::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  finishLocked();
}

// The caller holds mutex_, which is not recursive, so this must not lock it again. In plain mode
// lineOpen_ stays false and nothing is written.
void Progress::finishLocked() {
  if (lineOpen_) {
    std::fputc('\n', stream_);
    std::fflush(stream_);
    lineOpen_ = false;
    lastText_.clear();
  }
}

void Progress::message(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The message takes the place of the progress line; with lineOpen_ now false, the next show()
  // draws that line again below it, even if its text has not changed.
  if (lineOpen_) {
    std::fprintf(stream_, "\r\033[K%s\n", text.c_str());
    lineOpen_ = false;
    lastText_.clear();
  } else {
    std::fprintf(stream_, "%s\n", text.c_str());
  }
  std::fflush(stream_);
}

} // namespace ovk::capture
