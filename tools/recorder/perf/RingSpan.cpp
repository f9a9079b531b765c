/*
 * Turns a ring's size and a fill rate into the seconds of recording the ring holds, and words that
 * result for the user. A nonzero measuredRate in the state decides throughout: it is used when
 * present, and otherwise the rate expected for the call-graph mode stands in. The estimate, its
 * stated basis and the short-span warning each make that choice themselves, so a change to it has
 * to be made in all three.
 */
#include "perf/RingSpan.h"

#include "profiles/Profiles.h"

#include <algorithm>
#include <cstdio>

namespace ovk::recorder {

namespace {

// A memory-mode span shorter than this is told at the start.
constexpr double kShortSpanSeconds = 10;

} // namespace

double busiestRingRate(const std::vector<std::uint64_t>& fill, double seconds) {
  if (fill.empty() || seconds <= 0)
    return 0;
  // Rings that took 300,000 and 540,000 bytes over 1 second give 540,000, not the average.
  return static_cast<double>(*std::max_element(fill.begin(), fill.end())) / seconds;
}

double secondsHeld(std::uint64_t ringBytes, double bytesPerSecond) {
  return bytesPerSecond > 0 ? static_cast<double>(ringBytes) / bytesPerSecond : 0;
}

std::int64_t estimatedRingSeconds(const RecordingState& state) {
  // Whole seconds, rounded down: 8,388,608 bytes at 540,000 a second give 15.
  if (state.measuredRate != 0)
    return static_cast<std::int64_t>(state.ringBytes / state.measuredRate);
  // Text that does not parse counts as frame pointers, CallGraph's default.
  const CallGraph callGraph = parseCallGraph(state.callGraph).value_or(CallGraph{});
  return static_cast<std::int64_t>(state.ringBytes /
                                   expectedBytesPerCpuSecond(callGraph, kCpuSampleRate));
}

std::string rateBasis(const RecordingState& state) {
  if (state.measuredRate == 0)
    return "at the usual rate of the default profiles with " + state.callGraph + " call graphs";
  char text[160];
  std::snprintf(text, sizeof text,
                "at the rate measured over %.1f s (%.0f KB/s on the busiest CPU, with %s call "
                "graphs)",
                static_cast<double>(state.measuredOverMs) / 1e3,
                static_cast<double>(state.measuredRate) / 1e3, state.callGraph.c_str());
  return text;
}

std::optional<std::string> shortSpanWarning(const RecordingState& state) {
  const CallGraph callGraph = parseCallGraph(state.callGraph).value_or(CallGraph{});
  // Without a measured rate only DWARF can warn, since its stack copies are what makes the
  // expected rate high.
  if (state.mode != RecordingMode::Memory ||
      (state.measuredRate == 0 && callGraph.kind != CallGraphKind::Dwarf))
    return std::nullopt;
  const double seconds =
      secondsHeld(state.ringBytes,
                  state.measuredRate != 0
                      ? static_cast<double>(state.measuredRate)
                      : static_cast<double>(expectedBytesPerCpuSecond(callGraph, kCpuSampleRate)));
  // Exactly ten seconds is not short. A ring of 4,194,304 bytes at 540,000 a second holds about
  // 7.8, so it warns and prints 8.
  if (seconds >= kShortSpanSeconds)
    return std::nullopt;
  const std::string dwarf = callGraph.kind == CallGraphKind::Dwarf
                                ? ", a smaller dwarf,BYTES (each sample copies " +
                                      std::to_string(callGraph.stackBytes) + " bytes of its stack)"
                                : "";
  char text[360];
  std::snprintf(text, sizeof text,
                "memory mode: the busiest CPU fills its ring of %s in about %.0f s%s: "
                "-buffersize a larger ring%s, fewer profiles, or -filemode keeps longer",
                byteSizeText(state.ringBytes).c_str(), seconds,
                state.measuredRate != 0 ? " at this recording's rate" : "", dwarf.c_str());
  return std::string(text);
}

} // namespace ovk::recorder
