// stop() on one thread against the end of start()'s wait on another, over
// hundreds of short runs of the real archiver with a stop fired at a random
// moment of each: before the launch, while 7za runs, as it exits, after
// start() has returned.
//
// A stale signal is caught by SignalWatch: every pidfd_send_signal the
// library makes is checked, through the same pidfd, against the kernel's
// view of that child (still ours and not reaped), and the descriptor is
// checked to still be a pidfd. So a stop that reached a reaped archiver or
// a closed (reused) descriptor would be counted, whatever the timing.
#include "ArchiveFixture.h"
#include "SignalWatch.h"

#include "compress/WaitingArchivers.h"

#include <OvkPlatform/Compression.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using namespace ovk::test;
using ovk::compress::waitingArchiverCount;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 300;

TEST(CompressionRace, StopAtRandomMomentsNeverReachesAReleasedArchiver) {
  TempDir dir("zip-race");
  writeBytes(dir / "in" / "a.txt", "a few bytes\n");
  const std::wstring sources = wide(dir / "in" / "a.txt");
  const fs::path archive = dir / "r.zip";
  const std::wstring archiveName = wide(archive);

  // How long one undisturbed run takes here, so that the stops are spread
  // over a whole run and a little beyond it.
  std::vector<double> lengths;
  for (int i = 0; i < 5; ++i) {
    const auto began = Clock::now();
    OVK::OS::startCompressProcess(L"", sources, archiveName);
    lengths.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    ASSERT_TRUE(readZip(archive, dir / "calibration"));
    fs::remove(archive);
  }
  std::sort(lengths.begin(), lengths.end());
  const double typical = lengths[lengths.size() / 2];

  const unsigned seed = std::random_device{}();
  std::printf("seed %u, one run takes %.0f us\n", seed, typical);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.0, 1.5 * typical);

  const std::size_t descriptors = openDescriptorCount();
  const SignalCounts before = signalCounts();
  const auto began = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    BlockedStart run([&] { OVK::OS::startCompressProcess(L"", sources, archiveName); });
    std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(moment(random)));
    OVK::OS::stopCompressProcess();
    ASSERT_TRUE(run.joinWithin(std::chrono::seconds(30))) << "run " << i << " did not return";
    ASSERT_EQ(waitingArchiverCount(), 0u) << "run " << i;
    // Idle again: one more stop sends nothing.
    const std::size_t sent = signalCounts().sent;
    OVK::OS::stopCompressProcess();
    ASSERT_EQ(signalCounts().sent, sent) << "run " << i;
    std::error_code ignored;
    fs::remove(archive, ignored);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  const SignalCounts after = signalCounts();
  const std::size_t stopped = after.sent - before.sent;
  std::printf("%d runs in %.2f s, %zu signalled by a stop\n", kRuns, seconds, stopped);
  EXPECT_EQ(after.stale, 0u) << "a stop signalled a released archiver";
  EXPECT_GT(stopped, 0u) << "no stop landed while an archiver ran";
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

} // namespace
