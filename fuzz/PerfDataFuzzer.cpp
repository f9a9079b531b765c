// The recorder's reading of perf data, which the stop runs as root over a
// file perf wrote, perhaps cut short by a kill or a full disk: whatever the
// bytes, the scan stays inside them and its counts add up.
#include "FuzzCheck.h"

#include "perf/PerfDataScan.h"

#include <string_view>

using namespace ovk::recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto contents = scanPerfData(file, error);
  if (!contents) {
    OVK_FUZZ_CHECK(!error.empty());
    return 0;
  }
  OVK_FUZZ_CHECK(contents->unnamedSamples <= contents->samples);
  OVK_FUZZ_CHECK(contents->wholeRecordsEnd <= size);
  std::uint64_t perCpu = 0;
  for (const auto& [cpu, samples] : contents->cpus) {
    OVK_FUZZ_CHECK(samples.first <= samples.last);
    perCpu += samples.samples;
  }
  OVK_FUZZ_CHECK(perCpu == contents->samples);
  return 0;
}
