// The cancel sequence from other threads: against the host blocked in Wait()
// on the stop command, and against another cancel sequence. These run under
// ThreadSanitizer as well.
#include "CommandSetFixture.h"

#include <future>

namespace {

using namespace ovk::test;
using Clock = std::chrono::steady_clock;

TEST_F(CommandSetTest, CancelKillsTheStopThatTheHostWaitsFor) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  set.Initialize("text", folder());
  const std::string rec = recorderPath();
  const std::string report = (dir / "Report.etl").string();
  std::string expectedLog;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path ready = dir / ("ready" + std::to_string(round));
    ScopedEnv readyFile("OVK_FAKE_RECORDER_READY", ready.string());

    // The host's thread invokes the stop command and waits for it.
    std::promise<bool> launched;
    auto host = std::async(std::launch::async, [&] {
      launched.set_value(set.StopCommand()->Invoke(folder()));
      set.Wait();
    });
    HangingRecorders hanging;
    ASSERT_TRUE(launched.get_future().get());
    ASSERT_TRUE(waitForFile(ready));
    hanging.add(readPid(ready));

    set.InvokeCancelCommand();
    // The cancel has run to its end; the host's wait must be back by now or
    // very soon, not after its hour.
    ASSERT_EQ(host.wait_for(std::chrono::seconds(1)), std::future_status::ready)
        << "Wait() did not return after the cancel";
    host.get();
    hanging.forget(readPid(ready));
    EXPECT_FALSE(set.StopCommand()->IsRunning());
    EXPECT_FALSE(set.StopCommand()->ErrorInfo().empty());
    EXPECT_EQ(set.CancelCommand()->ErrorInfo(), "Unknown error");
    expectedLog +=
        logEntry(rec + " -stop \"" + report + "\" -skipPdbGen") + logEntry(rec + " -cancel");
    ASSERT_LT(Clock::now(), deadline);
  }
  EXPECT_EQ(readFile(dir / "recorder.log"), expectedLog);
  const auto r = runs();
  ASSERT_EQ(r.size(), 20u);
  for (std::size_t i = 0; i < r.size(); ++i)
    EXPECT_EQ(r[i].args.at(0), i % 2 == 0 ? "-stop" : "-cancel") << "run " << i;
}

TEST_F(CommandSetTest, TwoCancelsRunOneAfterTheOther) {
  // Each cancel recorder hangs until this test kills it by its pid, so the
  // first sequence holds the lock for as long as the test wants.
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-cancel");
  const fs::path ready = dir / "ready";
  ScopedEnv readyFile("OVK_FAKE_RECORDER_READY", ready.string());
  set.Initialize("text", folder());
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = runs().size();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto cancel = [&, start] {
      start.wait();
      set.InvokeCancelCommand();
    };
    auto a = std::async(std::launch::async, cancel);
    auto b = std::async(std::launch::async, cancel);
    HangingRecorders hanging;
    go.set_value();

    long previous = 0;
    std::vector<long> killed;
    // Every recorder of this round that the journal names, so that a round
    // that fails still ends them and the sequences waiting for them.
    const auto holdNewRuns = [&] {
      const auto r = runs();
      for (std::size_t i = before; i < r.size(); ++i)
        if (std::find(killed.begin(), killed.end(), r[i].pid) == killed.end())
          hanging.add(r[i].pid);
      return r.size();
    };
    for (int turn = 0; turn < 2; ++turn) {
      const bool started = waitForFile(ready);
      holdNewRuns();
      ASSERT_TRUE(started);
      const long pid = readPid(ready);
      ASSERT_GT(pid, 0) << "the ready file gave no pid";
      ASSERT_NE(pid, previous);
      previous = pid;
      // While this sequence waits for its recorder, the other one must not
      // get as far as launching its own. A launch takes milliseconds; give it
      // ample time to show up, were it not held back.
      const auto watchUntil = Clock::now() + std::chrono::milliseconds(200);
      while (Clock::now() < watchUntil) {
        ASSERT_EQ(holdNewRuns(), before + turn + 1) << "the two sequences overlapped";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      fs::remove(ready);
      hanging.forget(pid);
      killed.push_back(pid);
      killProcess(pid);
    }
    ASSERT_EQ(a.wait_until(deadline), std::future_status::ready);
    ASSERT_EQ(b.wait_until(deadline), std::future_status::ready);
    a.get();
    b.get();
    ASSERT_EQ(runs().size(), before + 2);
  }
  // One whole entry per sequence, none cut into by the other.
  std::string expected;
  for (int i = 0; i < 10; ++i)
    expected += logEntry(recorderPath() + " -cancel");
  EXPECT_EQ(readFile(dir / "recorder.log"), expected);
}

// A host ends a hanging cancel recorder by the pid it reported; the cancel
// sequence waiting for it must come back each time, round after round.
TEST_F(CommandSetTest, ACancelComesBackOnceItsHangingRecorderIsKilled) {
  constexpr int kRounds = 200;
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-cancel");
  set.Initialize("text", folder());
  const auto deadline = Clock::now() + std::chrono::seconds(240);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path ready = dir / ("ready" + std::to_string(round));
    ScopedEnv readyFile("OVK_FAKE_RECORDER_READY", ready.string());
    const std::size_t before = runs().size();
    auto cancel = std::async(std::launch::async, [&] { set.InvokeCancelCommand(); });
    HangingRecorders hanging;
    const bool started = waitForFile(ready);
    const auto r = runs();
    for (std::size_t i = before; i < r.size(); ++i)
      hanging.add(r[i].pid);
    ASSERT_TRUE(started);
    const long pid = readPid(ready);
    ASSERT_GT(pid, 0) << "the ready file gave no pid";
    killProcess(pid);
    ASSERT_EQ(cancel.wait_until(std::max(deadline, Clock::now() + std::chrono::seconds(10))),
              std::future_status::ready)
        << "the cancel sequence did not come back after its recorder was killed";
    cancel.get();
    hanging.forget(pid);
  }
  EXPECT_EQ(runs().size(), static_cast<std::size_t>(kRounds));
}

} // namespace
