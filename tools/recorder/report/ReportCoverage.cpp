#include "report/ReportCoverage.h"

#include "perf/RingSpan.h"

#include <algorithm>
#include <cstdio>

namespace ovk::recorder {

namespace {

// From this share of stacks cut short on, the notes suggest DWARF.
constexpr double kShortStackAdvice = 0.1;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", value);
  return text;
}

std::string percent(double share) {
  // A share under a thousandth is told in thousandths, not as "0.0%".
  char text[32];
  std::snprintf(text, sizeof text, share > 0 && share < 0.001 ? "%.3f%%" : "%.1f%%", share * 100.0);
  return text;
}

// Where each CPU's samples begin and end, against the start.
struct Reach {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // The latest first sample of a CPU whose ring wrapped (the start when none
  // did), and the earliest first sample of all.
  std::uint64_t latestFirst = 0;
  std::uint64_t earliestFirst = UINT64_MAX;
  // Of the CPUs whose rings wrapped: how many, and the shortest stretch one
  // of them holds, which the busiest ring took to fill.
  std::size_t wrappedCpus = 0;
  std::uint64_t shortestHeld = UINT64_MAX;
};

Reach reachOf(const RecordingState& state, const PerfDataContents& contents,
              std::int64_t stoppedNs) {
  Reach reach;
  reach.start = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.activeSinceNs));
  reach.end = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stoppedNs));
  reach.latestFirst = reach.start;
  for (const auto& [cpu, samples] : contents.cpus) {
    reach.end = std::max(reach.end, samples.last);
    reach.earliestFirst = std::min(reach.earliestFirst, samples.first);
    if (state.mode == RecordingMode::Memory && samples.first > reach.start + kWrapSlackNs) {
      ++reach.wrappedCpus;
      reach.latestFirst = std::max(reach.latestFirst, samples.first);
      reach.shortestHeld = std::min(reach.shortestHeld, samples.last - samples.first);
    }
  }
  return reach;
}

// How the data was kept, and what of the recording the report covers.
std::string spanText(const RecordingState& state, const PerfDataContents& contents,
                     const Reach& reach, const Coverage& coverage) {
  std::string text = state.mode == RecordingMode::File
                         ? "file mode (everything perf recorded; it stops by itself below " +
                               byteSizeText(state.reserveBytes) + " of free space)"
                         : "memory mode, a ring of " + byteSizeText(state.ringBytes) +
                               " per CPU (" + byteSizeText(state.ringBytes * state.cpus) + " for " +
                               std::to_string(state.cpus) + " CPUs)";
  const std::string since = state.flight && !state.snapshots.empty()
                                ? "all since the previous snapshot"
                                : "the whole recording";
  if (contents.cpus.empty()) {
    text += ". The report holds no samples";
  } else if (!coverage.wrapped) {
    text += std::string(". ") +
            (state.mode == RecordingMode::Memory ? "The rings did not wrap: the report covers "
                                                 : "The report covers ") +
            since + ", " + seconds(coverage.recordedSeconds);
  } else {
    const double further = reach.earliestFirst < reach.latestFirst
                               ? static_cast<double>(reach.latestFirst - reach.earliestFirst) / 1e9
                               : 0;
    text +=
        ". The rings wrapped on " + std::to_string(reach.wrappedCpus) + " of " +
        std::to_string(contents.cpus.size()) + " CPUs, the busiest full about " +
        seconds(static_cast<double>(reach.shortestHeld) / 1e9) +
        " in: every CPU's samples cover the last " + seconds(coverage.spanSeconds) + " of the " +
        seconds(coverage.recordedSeconds) + " recorded, from " +
        seconds(static_cast<double>(reach.latestFirst - reach.start) / 1e9) +
        " after the start on" +
        (further > 0.05 ? " (the quieter CPUs reach " + seconds(further) + " further back)" : "");
  }
  if (state.mode == RecordingMode::Memory)
    text += "; the start estimated the last " +
            (state.measuredRate != 0
                 ? seconds(secondsHeld(state.ringBytes, static_cast<double>(state.measuredRate)))
                 : std::to_string(estimatedRingSeconds(state)) + " s") +
            " " + rateBasis(state);
  return text;
}

// The samples perf cannot name a process for, and why.
std::string unnamedText(const PerfDataContents& contents, const Coverage& coverage) {
  if (contents.unnamedSamples == 0)
    return contents.samples == 0
               ? ""
               : "Every sample is named (" + std::to_string(contents.samples) + " samples)";
  return percent(coverage.unnamedShare) + " of the samples (" +
         std::to_string(contents.unnamedSamples) + " of " + std::to_string(contents.samples) +
         ") are unnamed: their threads' task records are not in the report, and perf shows them "
         "as :PID" +
         (coverage.wrapped
              ? " (processes that started after the recording began, before the part the rings "
                "kept, and ended before the stop)"
              : " (processes that started and ended in the moment the recording began, between "
                "the snapshot of the running processes and perf's own records)");
}

// In file mode perf says what it dropped; in memory mode an overwritten ring
// drops the oldest records without a word, and the span says what is left.
std::string lossText(const RecordingState& state, const PerfDataContents& contents) {
  // A flight recording's rings pause while perf writes a snapshot out; what
  // the kernel had for them meanwhile is counted in the next file.
  const std::string cause = state.flight && !state.snapshots.empty()
                                ? "while the rings were paused for the previous snapshot, or full"
                                : "while a ring was full";
  std::string text;
  if (contents.lostRecords == 0 && contents.lostSamples == 0) {
    text = state.mode == RecordingMode::File
               ? "perf lost nothing (it reported no lost records)"
               : "perf reported nothing lost; what the rings overwrote leaves no trace but the "
                 "span";
  } else {
    // perf ends a recording with one LOST_SAMPLES record per event, the
    // kernel's count of what it dropped, which covers what the LOST records
    // said along the way: the larger of the two is the loss.
    const std::uint64_t lost = std::max(contents.lostEvents, contents.lostSamples);
    text = "The report is partial: perf lost " + std::to_string(lost) + " records " + cause + " (" +
           std::to_string(contents.lostRecords) +
           " LOST records); a larger ring or fewer events loses less";
  }
  if (contents.throttles == 0)
    return text + "; no event was throttled";
  return text + "; the kernel slowed an event that fired too often " +
         std::to_string(contents.throttles) +
         " times (THROTTLE records): its samples are sparser "
         "there";
}

// The call-graph mode, what it cost, and how many frame-pointer stacks it
// could not follow.
std::string callGraphText(const RecordingState& state, const PerfDataContents& contents,
                          double recordedSeconds) {
  std::uint64_t bytes = 0;
  for (const auto& [cpu, samples] : contents.cpus)
    bytes += samples.bytes;
  char rate[64] = "";
  if (recordedSeconds > 0)
    std::snprintf(rate, sizeof rate, "; the samples wrote %.1f MB/s",
                  static_cast<double>(bytes) / recordedSeconds / 1e6);
  const auto callGraph = parseCallGraph(state.callGraph).value_or(CallGraph{});
  if (callGraph.kind == CallGraphKind::Dwarf)
    return "Call graphs: " + state.callGraph + " (each sample copies " +
           std::to_string(callGraph.stackBytes) +
           " bytes of its stack, unwound when the report is read: it follows code without frame "
           "pointers)" +
           rate;
  std::string text = "Call graphs: " + state.callGraph +
                     (callGraph.kind == CallGraphKind::Lbr ? " (the CPU's last branch records)"
                                                           : " (frame pointers)") +
                     rate;
  if (contents.userStacks == 0)
    return text;
  const double share =
      static_cast<double>(contents.shortUserStacks) / static_cast<double>(contents.userStacks);
  text += "; " + percent(share) + " of the user stacks end after their first frame";
  if (share >= kShortStackAdvice)
    text += " (code built without frame pointers): try -callgraph dwarf";
  return text;
}

} // namespace

Coverage describeCoverage(const RecordingState& state, const PerfDataContents& contents,
                          std::int64_t stoppedNs) {
  Coverage coverage;
  const Reach reach = reachOf(state, contents, stoppedNs);
  coverage.wrapped = reach.wrappedCpus != 0;
  coverage.recordedSeconds =
      reach.end > reach.start ? static_cast<double>(reach.end - reach.start) / 1e9 : 0.0;
  coverage.spanSeconds = reach.end > reach.latestFirst
                             ? static_cast<double>(reach.end - reach.latestFirst) / 1e9
                             : 0.0;
  if (contents.samples != 0)
    coverage.unnamedShare =
        static_cast<double>(contents.unnamedSamples) / static_cast<double>(contents.samples);
  coverage.paragraph =
      std::string(kCoverageKey) + spanText(state, contents, reach, coverage) + ". ";
  if (const std::string unnamed = unnamedText(contents, coverage); !unnamed.empty())
    coverage.paragraph += unnamed + ". ";
  coverage.paragraph += lossText(state, contents) + ". " +
                        callGraphText(state, contents, coverage.recordedSeconds) + ".";
  return coverage;
}

} // namespace ovk::recorder
