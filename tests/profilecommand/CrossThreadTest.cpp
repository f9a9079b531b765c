// The cancel sequence asks and kills a command's process from another thread
// while the host is blocked in Wait() on it; hosts may also Invoke on one
// thread and Wait on another. These run under ThreadSanitizer as well.
#include "TestSupport.h"

#include <OvkPlatform/OvkPlatform.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <future>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;
using Clock = std::chrono::steady_clock;

// Launches a hanging stop on one thread, waits on a second, and kills from
// this one; the wait must come back, every round.
void killWhileAnotherThreadWaits(int rounds) {
  TempDir dir("xthread");
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path ready = dir / ("ready" + std::to_string(round));
    ScopedEnv readyFile("OVK_FAKE_RECORDER_READY", ready.string());
    ProfileCommand command(L"-stop \"{OutputFileName}\"");
    bool launched = false;
    std::thread([&] { launched = command.Invoke(dir.path().wstring()); }).join();
    ASSERT_TRUE(launched);
    ASSERT_TRUE(waitForFile(ready));

    auto waited = std::async(std::launch::async, [&] { command.Wait(); });
    ASSERT_TRUE(command.IsRunning());
    command.Abort();
    ASSERT_EQ(waited.wait_until(std::max(deadline, Clock::now() + std::chrono::seconds(10))),
              std::future_status::ready)
        << "Wait() did not return after the kill";
    waited.get();
    EXPECT_FALSE(command.IsRunning());
    // After the reap a kill is a no-op.
    command.Abort();
    ASSERT_LT(Clock::now(), deadline);
  }
}

TEST(CrossThread, KillWakesAWaitOnAnotherThread) {
  killWhileAnotherThreadWaits(200);
}

TEST(CrossThread, HostWithAnEventLoopInvokesOnItsThreadAndWaitsOnAnother) {
  int argc = 1;
  char name[] = "host";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  killWhileAnotherThreadWaits(10);
  // The host's event loop keeps running after the objects left its thread.
  QCoreApplication::processEvents();
}

TEST(CrossThread, QueriesRaceAgainstTheProcessEnding) {
  // IsRunning and Abort from a second thread while the first waits for a
  // process that ends by itself; the asker must never see a stale process.
  TempDir dir("race");
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < 100; ++round) {
    ProfileCommand command(L"-cancel");
    ASSERT_TRUE(command.Invoke(dir.path().wstring()));
    std::atomic<bool> done{false};
    std::thread asker([&] {
      while (!done.load()) {
        command.IsRunning();
        command.Abort();
      }
    });
    command.Wait();
    done = true;
    asker.join();
    EXPECT_FALSE(command.IsRunning());
    ASSERT_LT(Clock::now(), deadline);
  }
}

TEST(CrossThread, QueriesRaceAgainstAnInvokeReplacingTheProcess) {
  // The cancel sequence may come at any moment, also while the host's Invoke
  // swaps the command's process for a new one.
  TempDir dir("swap");
  ProfileCommand command(L"-cancel");
  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done.load()) {
      command.IsRunning();
      command.Abort();
    }
  });
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < 100 && Clock::now() < deadline; ++round) {
    command.Invoke(dir.path().wstring());
    command.Wait();
  }
  done = true;
  asker.join();
  EXPECT_LT(Clock::now(), deadline);
  EXPECT_FALSE(command.IsRunning());
}

} // namespace
