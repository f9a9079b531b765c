// What the capture is doing, shown on stderr for a person to follow.
//
// On a terminal it is one line, redrawn in place; otherwise (a log, a pipe) it
// is plain lines: one when a step begins, and every ten seconds while
// recording or reading the report.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace ovk::capture {

enum class Step { Starting, Recording, Stopping, Summarising, Packing };

struct ProgressState {
  Step step = Step::Starting;
  /// Seconds since the recording began (Recording), or since the reading
  /// of the report did (Summarising).
  double elapsed = 0.0;
  /// The planned length; empty while a command decides.
  std::optional<double> total;
  /// The command being recorded, when there is one.
  std::string command;
  /// The profiles being started (Starting only), as "CPU GPU".
  std::string profiles;
  /// How far the reading is (Summarising only).
  std::string detail;
  /// A flight (Recording only): the bundles saved so far.
  std::optional<unsigned> snapshots;
  /// Memory mode (Recording only): the seconds the rings hold now, from the
  /// rate the recorder measured at the start; 0 when not known.
  double spanHeld = 0.0;
  /// A flight's bundle being saved, for its reason.
  std::string saving;
};

/// "12 s", or "1:05" from one minute on.
std::string formatSeconds(double seconds);

/// The text for one state, for example "recording: 2 s of 5 s, 3 s left".
std::string progressText(const ProgressState& state);

/// Any thread may call every member: a lock keeps the lines whole.
class Progress {
public:
  /// Writes to `stream`; `redraw` chooses the one updating line.
  Progress(std::FILE* stream, bool redraw);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Shows `state`. Plain lines are written only when the step changes or, in
  /// Recording, when another ten seconds have passed.
  void show(const ProgressState& state);

  /// Ends the updating line so that other output starts on a line of its own.
  void finish();

  /// Writes one line of its own (a message), keeping the display intact.
  void message(const std::string& text);

private:
  void finishLocked();

  // Guards everything below and the stream's lines.
  std::mutex mutex_;
  std::FILE* stream_;
  bool redraw_;
  bool lineOpen_ = false;
  std::optional<Step> lastStep_;
  long lastTick_ = -1;
  std::string lastText_;
};

} // namespace ovk::capture
