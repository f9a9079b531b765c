#include "run/Progress.h"
#include "report/SystemInfo.h"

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
  EXPECT_EQ(progressText(recording(4.99, 5.0)), "recording: 4 s of 5 s, 1 s left");
  EXPECT_EQ(progressText(recording(5.2, 5.0)), "recording: 5 s of 5 s, 0 s left");
  EXPECT_EQ(progressText(recording(65.0, 3600.0)), "recording: 1:05 of 60:00, 58:55 left");
  EXPECT_EQ(progressText(recording(12.0, std::nullopt)), "recording while make runs: 12 s");
  ProgressState other;
  other.step = Step::Stopping;
  EXPECT_EQ(progressText(other), "stopping the recorder, writing the report");
  other.step = Step::Packing;
  EXPECT_EQ(progressText(other), "packing the ZIP");
}

TEST(Progress, AFlightShowsTheSpanHeldAndTheSnapshotsTaken) {
  ProgressState state;
  state.step = Step::Recording;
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
    for (double t = 0; t < 25; t += 0.5)
      progress.show(recording(t));
    progress.message("a message");
    ProgressState stopping;
    stopping.step = Step::Stopping;
    progress.show(stopping);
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
    progress.show(recording(3.0, 5.0));
  }
  EXPECT_EQ(out.text(), "\rrecording: 1 s of 5 s, 4 s left\033[K"
                        "\rrecording: 2 s of 5 s, 3 s left\033[K"
                        "\r\033[Kovk-capture: SIGINT: cancelling, please wait\n"
                        "\rrecording: 3 s of 5 s, 2 s left\033[K"
                        "\n");
}

TEST(SystemInfo, ExplainsTheRecordingOnAnotherMachine) {
  SystemInfo info;
  info.toolVersion = "0.1.0";
  info.commandLine = {"ovk-capture", "--profiles", "CPU GPU", "--", "sh", "-c", "it's"};
  info.profiles = {"CPU", "GPU"};
  info.started = 1800000000;
  info.stopped = 1800000005;
  info.durationSeconds = 2.5;
  info.command = {"sh", "-c", "it's"};
  info.commandOutcome = "exit status 0";
  info.kernel = "Linux 6.1.0 #1 SMP x86_64";
  info.cpusOnline = 2;
  info.cpusConfigured = 4;
  info.perfVersion = "perf version 6.1.187";
  const std::string text = systemInfoText(info);
  for (const std::string& line : std::vector<std::string>{
           "tool: ovk-capture 0.1.0\n",
           "command line: ovk-capture --profiles 'CPU GPU' -- sh -c 'it'\\''s'\n",
           "profiles: CPU GPU\n", "started: " + isoLocalTime(1800000000) + "\n",
           "stopped: " + isoLocalTime(1800000005) + "\n", "planned duration: 2.5 s\n",
           "recorded command: sh -c 'it'\\''s'\n", "command outcome: exit status 0\n",
           "kernel: Linux 6.1.0 #1 SMP x86_64\n", "cpus: 2 online, 4 configured\n",
           "perf: perf version 6.1.187\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(isoLocalTime(1800000000).size(), std::string("2027-01-15T08:00:00+0000").size());
}

TEST(SystemInfo, ShellQuotingOnlyWhereNeeded) {
  EXPECT_EQ(shellQuote("--duration=5"), "--duration=5");
  EXPECT_EQ(shellQuote("/tmp/a.zip"), "/tmp/a.zip");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("$HOME"), "'$HOME'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}
