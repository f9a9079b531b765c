// The archiver is ended from outside the library, by a signal the host did
// not send. start() must come back, with the holder idle and the archiver
// reaped, and the next run must work as before.
#include "TestSupport.h"
#include "WidePath.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace {

using namespace ovk::test;
using namespace std::chrono_literals;

using ovk::test::wide;

// The child of this process that runs 7za, once it has started; 0 when none
// shows up within `limit`.
long waitForArchiver(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (long pid : childProcesses())
      if (readFile("/proc/" + std::to_string(pid) + "/comm") == "7za\n")
        return pid;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

TEST(ArchiverFault, KilledFromOutsideStartReturnsAndTheNextRunWorks) {
  TempDir dir("zipkill");
  // Gigabytes of zeros, sparse on disk: far more than 7za packs before the
  // signal comes.
  { std::ofstream(dir / "huge.bin"); }
  fs::resize_file(dir / "huge.bin", 16ull << 30);
  std::ofstream(dir / "small.txt") << "small\n";

  for (const int signal : {SIGKILL, SIGTERM, SIGSEGV}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    const fs::path archive = dir / ("killed" + std::to_string(signal) + ".zip");
    auto run = std::async(std::launch::async, [&] {
      OVK::OS::startCompressProcess(L"", wide(dir / "huge.bin"), wide(archive));
    });
    const long pid = waitForArchiver(30s);
    ASSERT_NE(pid, 0) << "7za never showed up";
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), signal), 0);
    const bool returned = run.wait_for(30s) == std::future_status::ready;
    if (!returned)
      OVK::OS::stopCompressProcess(); // so that the test ends
    run.wait();
    ASSERT_TRUE(returned) << "start() did not return after its archiver was killed";
    EXPECT_EQ(childProcesses(), std::vector<long>{});
    // The holder is idle: a stop now has nothing to end, and the next run
    // packs its input as usual.
    OVK::OS::stopCompressProcess();
    const fs::path next = dir / "next.zip";
    fs::remove(next);
    OVK::OS::startCompressProcess(L"", wide(dir / "small.txt"), wide(next));
    EXPECT_TRUE(fs::exists(next));
  }
}

} // namespace
