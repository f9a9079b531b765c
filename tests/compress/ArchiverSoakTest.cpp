// Thousands of archiver runs from one process through the exported
// functions: every other run is stopped from the host's thread as soon as
// its 7za shows up, the rest run to their end. Nothing may pile up: the
// holder keeps no memory, descriptor or child beyond a run.
#include "SoakWatch.h"
#include "WidePath.h"

#include <OvkPlatform/OvkPlatform.h>

#include <thread>

namespace {

using namespace ovk::test;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 1000;
constexpr long long kBytesPerRun = 256;

using ovk::test::wide;

// Whether `archive` ends in a ZIP's end-of-central-directory record, as a
// run that was not stopped leaves it (this one holds no comment).
bool isWholeZip(const fs::path& archive) {
  const std::string bytes = readFile(archive);
  return bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\5\6") == 0;
}

TEST(ArchiverSoak, StartAndStop) {
  TempDir dir("soak-zip");
  std::ofstream(dir / "input.txt") << "a few bytes to pack\n";
  const std::wstring sources = wide(dir / "input.txt");
  const fs::path archive = dir / "out.zip";
  int stopped = 0;
  const auto cycle = [&](int i) {
    std::error_code ignored;
    fs::remove(archive, ignored);
    std::thread run([&] { OVK::OS::startCompressProcess(L"", sources, wide(archive)); });
    if (i % 2 == 1) {
      // Stops spread over the first milliseconds of a run: some come before
      // the archiver is within reach and do nothing, some end it.
      std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 32)));
      OVK::OS::stopCompressProcess();
    }
    run.join();
    if (!isWholeZip(archive))
      ++stopped;
  };
  for (int i = 0; i < 10; ++i)
    cycle(i);
  stopped = 0;
  SoakWatch watch;
  const auto start = Clock::now();
  for (int i = 0; i < kCycles; ++i)
    cycle(i);
  watch.check("start/stop archiver", kCycles,
              std::chrono::duration<double>(Clock::now() - start).count(), kBytesPerRun);
  std::printf("%d of %d runs were ended by a stop\n", stopped, kCycles / 2);
  // After all that, a run left alone still packs its input.
  cycle(0);
  EXPECT_TRUE(isWholeZip(archive));
}

} // namespace
