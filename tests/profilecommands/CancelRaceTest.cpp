// Cancel sequences from several threads at once, racing the host's start
// sequence (whose retry runs a cancel sequence of its own) and then the
// host's wait on a stop that only a cancel ends. Nothing may hang, throw or
// cut into another's log entry, and every launch leaves exactly one entry.
//
// The host invokes the stop only once the first cancels are over: a command
// must not be invoked while another thread uses it, and the cancel sequence
// asks the stop command whether it runs.
#include "FaultSupport.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace ovk::test;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;
constexpr int kCancellers = 3;

TEST(CancelRace, CancelsRaceTheStartSequenceAndTheStopsWait) {
  TempDir dir("cancelrace");
  ScopedEnv journal("OVK_FAKE_RECORDER_JOURNAL", (dir / "journal").string());
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  // One ready file for every round: changing the environment while other
  // threads launch programs would itself be a race.
  const fs::path ready = dir / "ready";
  ScopedEnv readyFile("OVK_FAKE_RECORDER_READY", ready.string());
  const std::wstring folder = dir.path().wstring();

  auto& set = OVK::ProfileCommands::getProfileCommands();
  set.Initialize("race", folder);
  std::atomic<int> escaped{0};
  const auto guarded = [&](auto&& call) {
    try {
      call();
    } catch (...) {
      ++escaped;
    }
  };

  const auto deadline = Clock::now() + std::chrono::seconds(240);
  int cancels = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> go, stopLaunched;
    const std::shared_future<void> goNow = go.get_future().share();
    const std::shared_future<void> stopRuns = stopLaunched.get_future().share();
    std::vector<std::promise<void>> earlyDone(kCancellers);
    long stopPid = 0;

    auto host = std::async(std::launch::async, [&] {
      goNow.wait();
      guarded([&] { set.InvokeStartCommand(); });
      for (auto& done : earlyDone)
        done.get_future().wait();
      const bool launched = set.StopCommand()->Invoke(folder);
      if (launched && waitForFile(ready)) {
        stopPid = std::atol(readFile(ready).c_str());
        fs::remove(ready);
      }
      stopLaunched.set_value();
      if (launched)
        guarded([&] { set.Wait(); });
      return launched;
    });
    std::vector<std::future<void>> cancellers;
    for (int c = 0; c < kCancellers; ++c) {
      const int early = 1 + (round + c) % 2;
      cancels += early + 1;
      cancellers.push_back(std::async(std::launch::async, [&, early, c] {
        goNow.wait();
        // Against the start sequence and its own cancel...
        for (int i = 0; i < early; ++i)
          guarded([&] { set.InvokeCancelCommand(); });
        earlyDone[c].set_value();
        // ...then against the host blocked in Wait() on the stop.
        stopRuns.wait();
        guarded([&] { set.InvokeCancelCommand(); });
      }));
    }
    go.set_value();

    const auto limit = std::max(deadline, Clock::now() + std::chrono::seconds(30));
    bool inTime = host.wait_until(limit) == std::future_status::ready;
    for (auto& canceller : cancellers)
      inTime = canceller.wait_until(limit) == std::future_status::ready && inTime;
    if (!inTime && stopPid != 0)
      killProcess(stopPid); // so that the threads end
    for (auto& canceller : cancellers)
      canceller.wait();
    ASSERT_TRUE(inTime) << "a sequence or the host's wait did not come back";
    ASSERT_TRUE(host.get()) << "the stop did not launch";
    ASSERT_NE(stopPid, 0);
    EXPECT_FALSE(set.StopCommand()->IsRunning());
  }
  EXPECT_EQ(escaped.load(), 0) << "an exception escaped";

  // Each entry whole and one of the three command lines; one launch each.
  const std::string recorder = recorderPath();
  const std::string start = recorder + " -start CPU -start GPU";
  const std::string stop =
      recorder + " -stop \"" + (dir / "Report.etl").string() + "\" -skipPdbGen";
  const std::string cancel = recorder + " -cancel";
  std::map<std::string, int> entries;
  const std::string log = readFile(dir / "recorder.log");
  const std::string lineBreak = platform().logLineBreak;
  ASSERT_EQ(log.compare(0, lineBreak.size(), lineBreak), 0)
      << "the log begins with its first entry's line break";
  for (std::size_t at = lineBreak.size(); at <= log.size();) {
    const std::size_t end = std::min(log.find(lineBreak, at), log.size());
    const std::string line = log.substr(at, end - at);
    EXPECT_TRUE(line == start || line == stop || line == cancel) << "cut entry: " << line;
    ++entries[line];
    at = end + lineBreak.size();
  }
  // Every start sequence retries after its first start (Qt leaves an error
  // text after every run) and cancels in between.
  EXPECT_EQ(entries[start], 2 * kRounds);
  EXPECT_EQ(entries[stop], kRounds);
  EXPECT_EQ(entries[cancel], kRounds + cancels);
  EXPECT_EQ(readJournal(dir / "journal").size(), static_cast<std::size_t>(4 * kRounds + cancels));
  EXPECT_EQ(childProcesses(), std::vector<long>{});
}

} // namespace
