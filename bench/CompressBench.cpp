// What packing costs: startCompressProcess of a fixed data set against the
// same 7za command line run directly, and how long a stop takes to release a
// thread blocked in startCompressProcess, against a raw kill of the same 7za
// with another thread blocked in waitpid. p50 and p99.
#include "BenchSupport.h"

#include <OvkPlatform/Compression.h>

#include <csignal>
#include <cstdint>
#include <fstream>

namespace ovk::bench {
namespace {

// Bytes no compressor can shrink, the same for the same seed.
void writeNoise(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (int k = 0; k < 8; ++k)
      bytes[i + k] = static_cast<char>(x >> (8 * k));
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// Text-like bytes that deflate shrinks several times over: log lines made of
// a small vocabulary in a pseudo-random order.
void writeText(const fs::path& path, std::size_t size, std::uint64_t seed) {
  static const char* const words[] = {"sample", "cpu",    "thread", "0x7f3a", "stack",
                                      "frame",  "kernel", "user",   "event",  "12345"};
  std::string text;
  text.reserve(size + 64);
  std::uint64_t x = seed | 1;
  while (text.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text += words[x % 10];
    text += (x >> 8) % 8 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  std::ofstream(path, std::ios::binary) << text;
}

// The fixed data set: 24 MiB in two large files, one that compresses and one
// that does not, and 200 small files of both kinds.
fs::path makeDataSet(const TempDir& dir, bool smoke) {
  const fs::path data = dir / "data";
  fs::create_directories(data / "small");
  const std::size_t mib = smoke ? 64 * 1024 : 1024 * 1024;
  writeNoise(data / "noise.bin", 10 * mib, 1);
  writeText(data / "trace.txt", 10 * mib, 2);
  for (int i = 0; i < 200; ++i) {
    const auto name = data / "small" / ("part" + std::to_string(i));
    if (i % 2 == 0)
      writeNoise(name.string() + ".bin", 20 * 1024, 100 + i);
    else
      writeText(name.string() + ".txt", 20 * 1024, 100 + i);
  }
  return data;
}

void compress(benchmark::State& state, bool smoke) {
  TempDir dir("bench-compress");
  const fs::path data = makeDataSet(dir, smoke);
  const fs::path archive = dir / "out.zip";
  const std::string sevenZip = findOnPath("7za");
  compare(state, "direct",
          {
              {"library",
               [&] {
                 fs::remove(archive);
                 return measure([&] {
                   OVK::OS::startCompressProcess(L"", data.wstring(), archive.wstring());
                 });
               }},
              {"direct",
               [&] {
                 fs::remove(archive);
                 return measure([&] {
                   reap(spawn({sevenZip, "a", "-tzip", "-mx3", archive.string(), data.string()}));
                 });
               }},
          });
  if (!fs::exists(archive))
    fail("7za left no archive at " + archive.string());
}

// Once `waiter` sleeps in its wait and 7za has begun writing the archive:
// runs `stop`, then takes the time from the stop to the return of the wait.
Measurement stopAndTime(BlockedThread& waiter, const fs::path& archive,
                        const std::function<void()>& stop) {
  waitForFile(archive);
  waiter.waitUntilBlocked();
  Clock::time_point stopped, returned;
  Measurement m = measure([&] {
    stopped = Clock::now();
    stop();
    returned = waiter.join();
  });
  m.elapsed = returned - stopped;
  return m;
}

void compressStop(benchmark::State& state, bool smoke) {
  TempDir dir("bench-compress-stop");
  // Large enough that 7za is still packing when the stop comes.
  const fs::path big = dir / "noise.bin";
  writeNoise(big, (smoke ? 8 : 256) * 1024 * 1024, 3);
  const fs::path archive = dir / "out.zip";
  const std::string sevenZip = findOnPath("7za");
  compare(state, "kill_waitpid",
          {
              {"library",
               [&] {
                 fs::remove(archive);
                 BlockedThread waiter(
                     [&] { OVK::OS::startCompressProcess(L"", big.wstring(), archive.wstring()); });
                 return stopAndTime(waiter, archive, [] { OVK::OS::stopCompressProcess(); });
               }},
              {"kill_waitpid",
               [&] {
                 fs::remove(archive);
                 std::atomic<pid_t> child{0};
                 BlockedThread waiter([&] {
                   child = spawn({sevenZip, "a", "-tzip", "-mx3", archive.string(), big.string()});
                   reap(child);
                 });
                 return stopAndTime(waiter, archive, [&] { ::kill(child, SIGKILL); });
               }},
          });
  fs::remove(archive);
}

void add(const Scale& scale) {
  benchmark::RegisterBenchmark("compress", compress, scale.smoke)
      ->Iterations(scale.iterations(4))
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compress_stop", compressStop, scale.smoke)
      ->Iterations(scale.iterations(30))
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

const Registration registration(add);

} // namespace
} // namespace ovk::bench
