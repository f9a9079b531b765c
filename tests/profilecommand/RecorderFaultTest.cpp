// A recorder that crashes, hangs past the test's own limit, or floods its
// output. Each time the command reports what the process facility saw, the
// host is never blocked beyond what it asked for, and the log keeps every
// entry.
#include "FaultSupport.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;
using namespace std::chrono_literals;

class RecorderFault : public ::testing::Test {
protected:
  TempDir dir{"recfault"};
  ScopedEnv journal{"OVK_FAKE_RECORDER_JOURNAL", (dir / "journal").string()};

  // One ordinary run first, so there is an earlier entry to keep.
  void SetUp() override {
    ProfileCommand cancel(L"-cancel");
    ASSERT_TRUE(cancel.Invoke(dir.path().wstring()));
    cancel.Wait();
    earlierLog = readFile(dir / "recorder.log");
  }
  void expectLogKeptAndExtendedBy(const std::string& arguments) {
    EXPECT_EQ(readFile(dir / "recorder.log"), earlierLog + logEntry(recorderPath() + arguments));
  }
  std::string earlierLog;
};

TEST_F(RecorderFault, CrashIsReportedAfterTheWait) {
  ScopedEnv crash("OVK_FAKE_RECORDER_CRASH", "-stop");
  ProfileCommand stop(L"-stop x");
  bool launched = false;
  EXPECT_NO_THROW(launched = stop.Invoke(dir.path().wstring()));
  ASSERT_TRUE(launched);
  ASSERT_TRUE(waitReturnsWithin(stop, 30s));
  EXPECT_EQ(stop.ErrorInfo(), "Process crashed");
  EXPECT_FALSE(stop.IsRunning());
  stop.Abort(); // the process is gone: nothing happens
  expectLogKeptAndExtendedBy(" -stop x");
}

TEST_F(RecorderFault, HangOutlastsTheTestLimitUntilKilled) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  ProfileCommand stop(L"-stop");
  ASSERT_TRUE(stop.Invoke(dir.path().wstring()));
  ASSERT_TRUE(waitForFile(dir / "ready"));
  // The wait neither gives up nor kills on its own before its hour is up.
  auto waited = std::async(std::launch::async, [&] { stop.Wait(); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(stop.IsRunning());
  EXPECT_TRUE(stop.ErrorInfo().empty());
  stop.Abort();
  EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
  waited.wait();
  EXPECT_EQ(stop.ErrorInfo(), "Process crashed");
  EXPECT_FALSE(stop.IsRunning());
  expectLogKeptAndExtendedBy(" -stop");
}

// The recorder's output goes nowhere: a flood far larger than any pipe must
// neither stall the recorder nor pile up in the host.
TEST_F(RecorderFault, OutputFloodNeitherBlocksNorGrowsTheHost) {
  constexpr long long kBytes = 256ll << 20;
  ScopedEnv flood("OVK_FAKE_RECORDER_FLOOD", std::to_string(kBytes));
  ScopedEnv flooded("OVK_FAKE_RECORDER_FLOODED", (dir / "flooded").string());
  const std::size_t residentBefore = residentBytes();
  ProfileCommand stop(L"-stop");
  ASSERT_TRUE(stop.Invoke(dir.path().wstring()));
  ASSERT_TRUE(waitReturnsWithin(stop, 60s)) << "the recorder stalled on its output";
  EXPECT_EQ(readFile(dir / "flooded"), std::to_string(2 * kBytes));
  EXPECT_EQ(stop.ErrorInfo(), "Unknown error");
  const long long growth =
      static_cast<long long>(residentBytes()) - static_cast<long long>(residentBefore);
  std::printf("resident growth over a %lld MiB flood: %lld KiB\n", 2 * kBytes >> 20, growth >> 10);
  EXPECT_LT(growth, 16ll << 20);
  expectLogKeptAndExtendedBy(" -stop");
}

} // namespace
