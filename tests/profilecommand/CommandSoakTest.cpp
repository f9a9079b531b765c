// Thousands of recorder launches from one process: plain Invoke and Wait,
// and kills from another thread while the host waits. Each launch keeps its
// process object by design (a few hundred bytes); nothing else may pile up.
#include "SoakWatch.h"

#include <OvkPlatform/OvkPlatform.h>

#include <future>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer every launch forks the whole instrumented host (its
// vfork is turned into a fork there), several times slower.
constexpr int kWaitCycles = 1000;
#else
constexpr int kWaitCycles = 2000;
#endif
constexpr int kKillCycles = 300;
// A process object with what Qt hangs off it, with room to spare; a leak of
// the recorder's output or of a file buffer would be far above it.
constexpr long long kBytesPerLaunch = 8 * 1024;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(CommandSoak, InvokeAndWait) {
  TempDir dir("soak-wait");
  ProfileCommand command(L"-cancel");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(command.Invoke(dir.path().wstring()));
    command.Wait();
  }
  fs::remove(dir / "recorder.log");
  SoakWatch watch;
  const auto start = Clock::now();
  for (int i = 0; i < kWaitCycles; ++i) {
    ASSERT_TRUE(command.Invoke(dir.path().wstring())) << "cycle " << i;
    command.Wait();
    ASSERT_FALSE(command.IsRunning()) << "cycle " << i;
  }
  watch.check("Invoke/Wait", kWaitCycles, secondsSince(start), kBytesPerLaunch);
  // Every launch left its entry, in order and whole.
  std::string expected;
  const std::string entry =
      "\n" + (fs::read_symlink("/proc/self/exe").parent_path() / "wpr.exe").string() + " -cancel";
  for (int i = 0; i < kWaitCycles; ++i)
    expected += entry;
  EXPECT_EQ(readFile(dir / "recorder.log"), expected);
}

TEST(CommandSoak, KillFromAnotherThreadWhileWaiting) {
  TempDir dir("soak-kill");
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ProfileCommand stop(L"-stop");
  const auto cycle = [&](int i) {
    const fs::path ready = dir / ("ready" + std::to_string(i));
    ScopedEnv readyFile("OVK_FAKE_RECORDER_READY", ready.string());
    ASSERT_TRUE(stop.Invoke(dir.path().wstring())) << "cycle " << i;
    ASSERT_TRUE(waitForFile(ready)) << "cycle " << i;
    fs::remove(ready);
    auto waited = std::async(std::launch::async, [&] { stop.Wait(); });
    stop.Abort();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "cycle " << i << ": the kill did not end the wait";
    ASSERT_FALSE(stop.IsRunning()) << "cycle " << i;
  };
  for (int i = 0; i < 10; ++i)
    cycle(-1 - i);
  SoakWatch watch;
  const auto start = Clock::now();
  for (int i = 0; i < kKillCycles; ++i) {
    cycle(i);
    if (HasFatalFailure())
      return;
  }
  watch.check("Invoke/kill/Wait", kKillCycles, secondsSince(start), kBytesPerLaunch);
}

} // namespace
