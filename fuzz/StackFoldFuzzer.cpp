// The capture's fold of perf script text, which carries names any user can
// choose (process names, symbols of their programs): whatever the text, the
// fold does not depend on how the stream is cut into pieces, the folded lines
// add up to the CPU samples, and the page's profile holds no raw control
// character and nothing that could end the script element it sits in.
#include "FuzzCheck.h"

#include "fold/StackFold.h"
#include "report/SpeedscopeProfile.h"

#include <sstream>

using namespace ovk::capture;

namespace {

std::uint64_t cpuWeight(const StackFold& fold) {
  std::uint64_t total = 0;
  for (const auto& w : fold.weights())
    if (fold.series()[w.series].measure == Measure::CpuSamples)
      total += w.weight;
  return total;
}

std::uint64_t foldedTotal(const std::string& folded) {
  std::uint64_t total = 0;
  std::istringstream lines(folded);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    OVK_FUZZ_CHECK(space != std::string::npos);
    total += std::stoull(line.substr(space + 1));
  }
  return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::size_t budget = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const std::string text = input.ConsumeRemainingBytesAsString();

  StackFold whole;
  whole.feed(text);
  whole.finish();
  StackFold pieces;
  for (std::size_t at = 0; at < text.size(); at += piece)
    pieces.feed(std::string_view(text).substr(at, piece));
  pieces.finish();

  std::ostringstream a;
  std::ostringstream b;
  whole.writeFolded(a);
  pieces.writeFolded(b);
  OVK_FUZZ_CHECK(a.str() == b.str());
  OVK_FUZZ_CHECK(foldedTotal(a.str()) == cpuWeight(whole));

  const SpeedscopeProfile profile = buildSpeedscopeProfile(whole, {"fuzz", budget});
  for (const char c : profile.json)
    OVK_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<');
  return 0;
}
