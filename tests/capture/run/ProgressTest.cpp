/*
 * Checks the progress display at two levels. progressText turns a ProgressState into words, which
 * are compared directly; Progress decides when they are written and whether as plain lines or as
 * one redrawn terminal line. The Progress tests write to a temporary file and compare its bytes
 * after the Progress is destroyed, so that what it writes at its end counts too.
 */
#include "run/Progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace ovk::capture;

namespace {

// What a Progress wrote, read back from its stream.
class Captured {
public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
      all.append(buffer, got);
    return all;
  }

private:
  std::FILE* file_;
};

ProgressState recording(double elapsed, std::optional<double> total = 30.0) {
  ProgressState state;
  state.step = Step::Recording;
  state.elapsed = elapsed;
  state.total = total;
  state.command = "make";
  return state;
}

} // namespace

TEST(Progress, SaysWhatItDoesWithElapsedAndRemainingTime) {
  ProgressState starting;
  starting.profiles = "CPU GPU";
  EXPECT_EQ(progressText(starting), "starting the recorder (profiles CPU GPU)");
  EXPECT_EQ(progressText(recording(2.4, 5.0)), "recording: 2 s of 5 s, 3 s left");
  // Elapsed time is cut to whole seconds, and the rest agrees with it: 4.99 shows as 4 with 1
  // left, adding up to 5. Past the planned end the rest stays at 0.
  EXPECT_EQ(progressText(recording(4.99, 5.0)), "recording: 4 s of 5 s, 1 s left");
  EXPECT_EQ(progressText(recording(5.2, 5.0)), "recording: 5 s of 5 s, 0 s left");
  // Longer times read minutes:seconds, without hours: 3600 s is 60:00, and 3600 - 65 = 3535 s is
  // 58:55.
  EXPECT_EQ(progressText(recording(65.0, 3600.0)), "recording: 1:05 of 60:00, 58:55 left");
  EXPECT_EQ(progressText(recording(12.0, std::nullopt)), "recording while make runs: 12 s");
  // Memory mode's rings: said once the recording outgrows them.
  auto outgrown = recording(95.0, 200.0);
  outgrown.spanHeld = 77;
  EXPECT_EQ(progressText(outgrown),
            "recording: 1:35 of 3:20, 1:45 left, the rings hold the last 1:17");
  // Now only 50 s have passed, less than the 77 s of spanHeld, so the rings go unmentioned.
  outgrown.elapsed = 50;
  EXPECT_EQ(progressText(outgrown), "recording: 50 s of 3:20, 2:30 left");
  ProgressState other;
  other.step = Step::Stopping;
  EXPECT_EQ(progressText(other), "stopping the recorder, writing the report");
  other.step = Step::Packing;
  EXPECT_EQ(progressText(other), "packing the ZIP");
}

TEST(Progress, AFlightShowsTheSpanHeldAndTheSnapshotsTaken) {
  ProgressState state;
  state.step = Step::Recording;
  // With neither total nor command set, the state reads as a flight.
  state.elapsed = 125;
  state.snapshots = 2;
  state.spanHeld = 40;
  EXPECT_EQ(progressText(state), "flight: 2:05, the rings hold the last 40 s, 2 snapshots taken "
                                 "(Enter or s saves one, Ctrl-C ends)");
  state.saving = "SIGUSR1";
  EXPECT_EQ(progressText(state),
            "flight: 2:05, the rings hold the last 40 s, 2 snapshots taken; saving one (SIGUSR1)");
}

TEST(Progress, PlainLinesAtEachStepAndEveryTenSeconds) {
  Captured out;
  {
    Progress progress(out.file(), false);
    progress.show(ProgressState{});
    // Fifty calls, from 0 to 24.5 s, give three lines, at 0, 10 and 20 s.
    for (double t = 0; t < 25; t += 0.5)
      progress.show(recording(t));
    progress.message("a message");
    ProgressState stopping;
    stopping.step = Step::Stopping;
    progress.show(stopping);
    // The same step again writes no second line.
    progress.show(stopping);
  }
  EXPECT_EQ(out.text(), "starting the recorder (profiles )\n"
                        "recording: 0 s of 30 s, 30 s left\n"
                        "recording: 10 s of 30 s, 20 s left\n"
                        "recording: 20 s of 30 s, 10 s left\n"
                        "a message\n"
                        "stopping the recorder, writing the report\n");
}

TEST(Progress, OnATerminalOneLineIsRedrawn) {
  Captured out;
  {
    Progress progress(out.file(), true);
    progress.show(recording(1.0, 5.0));
    progress.show(recording(1.5, 5.0)); // the same text: nothing written
    progress.show(recording(2.0, 5.0));
    progress.message("ovk-capture: SIGINT: cancelling, please wait");
    // The message ended its own line, so this state is drawn afresh below it; the last newline
    // comes as the Progress is destroyed.
    progress.show(recording(3.0, 5.0));
  }
  EXPECT_EQ(out.text(), "\rrecording: 1 s of 5 s, 4 s left\033[K"
                        "\rrecording: 2 s of 5 s, 3 s left\033[K"
                        "\r\033[Kovk-capture: SIGINT: cancelling, please wait\n"
                        "\rrecording: 3 s of 5 s, 2 s left\033[K"
                        "\n");
}
