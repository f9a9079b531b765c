#include "report/ReportCoverage.h"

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
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
  return text;
}

// In file mode perf says what it dropped; in memory mode an overwritten ring
// drops the oldest records without a word, and the span says what is left.
std::string lossLine(const RecordingState& state, const PerfDataContents& contents) {
  // A flight recording's rings pause while perf writes a snapshot out; what
  // the kernel had for them meanwhile is counted in the next file.
  const std::string cause = state.flight && !state.snapshots.empty()
                                ? "while the rings were paused for the previous snapshot, or full"
                                : "while a ring was full";
  if (contents.lostRecords == 0 && contents.lostSamples == 0)
    return state.mode == RecordingMode::File
               ? "Lost: nothing (perf reported no lost records)"
               : "Lost: perf reported nothing lost; what the rings overwrote leaves no trace but "
                 "the span above";
  // perf ends a recording with one LOST_SAMPLES record per event, the
  // kernel's count of what it dropped, which covers what the LOST records
  // said along the way: the larger of the two is the loss.
  const std::uint64_t lost = std::max(contents.lostEvents, contents.lostSamples);
  return "Lost: the report is partial: perf lost " + std::to_string(lost) + " records " + cause +
         " (" + std::to_string(contents.lostRecords) +
         " LOST records); a larger ring or fewer events loses less";
}

// The call-graph mode, what it cost, and how many frame-pointer stacks it
// could not follow.
std::string callGraphLine(const RecordingState& state, const PerfDataContents& contents,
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
  std::string line = "Call graphs: " + state.callGraph +
                     (callGraph.kind == CallGraphKind::Lbr ? " (the CPU's last branch records)"
                                                           : " (frame pointers)") +
                     rate;
  if (contents.userStacks == 0)
    return line;
  const double share =
      static_cast<double>(contents.shortUserStacks) / static_cast<double>(contents.userStacks);
  line += "; " + percent(share) + " of the user stacks end after their first frame";
  if (share >= kShortStackAdvice)
    line += " (code built without frame pointers): try -callgraph dwarf";
  return line;
}

} // namespace

Coverage describeCoverage(const RecordingState& state, const PerfDataContents& contents,
                          std::int64_t stoppedNs) {
  Coverage coverage;
  const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.activeSinceNs));
  std::uint64_t end = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stoppedNs));
  std::uint64_t latestFirst = start;
  std::uint64_t earliestFirst = UINT64_MAX;
  std::size_t wrappedCpus = 0;
  for (const auto& [cpu, samples] : contents.cpus) {
    end = std::max(end, samples.last);
    earliestFirst = std::min(earliestFirst, samples.first);
    if (state.mode == RecordingMode::Memory && samples.first > start + kWrapSlackNs) {
      ++wrappedCpus;
      latestFirst = std::max(latestFirst, samples.first);
    }
  }
  coverage.wrapped = wrappedCpus != 0;
  coverage.recordedSeconds = end > start ? static_cast<double>(end - start) / 1e9 : 0.0;
  coverage.spanSeconds = end > latestFirst ? static_cast<double>(end - latestFirst) / 1e9 : 0.0;

  if (state.mode == RecordingMode::File) {
    coverage.lines.push_back("Mode: file (everything perf recorded; it stops by itself below " +
                             byteSizeText(state.reserveBytes) + " of free space)");
  } else {
    coverage.lines.push_back("Mode: memory, a ring of " + byteSizeText(state.ringBytes) +
                             " per CPU (" + byteSizeText(state.ringBytes * state.cpus) + " for " +
                             std::to_string(state.cpus) + " CPUs)");
  }
  if (contents.cpus.empty()) {
    coverage.lines.push_back("Span: no samples");
  } else if (!coverage.wrapped) {
    coverage.lines.push_back(
        std::string("Span: ") +
        (state.mode == RecordingMode::Memory ? "the rings did not wrap: " : "") +
        (state.flight && !state.snapshots.empty()
             ? "the report covers all since the previous snapshot, "
             : "the report covers the whole recording, ") +
        seconds(coverage.recordedSeconds));
  } else {
    const double reach =
        earliestFirst < latestFirst ? static_cast<double>(latestFirst - earliestFirst) / 1e9 : 0;
    coverage.lines.push_back(
        "Span: the rings wrapped on " + std::to_string(wrappedCpus) + " of " +
        std::to_string(contents.cpus.size()) + " CPUs: every CPU's samples cover the last " +
        seconds(coverage.spanSeconds) + " of the " + seconds(coverage.recordedSeconds) +
        " recorded" +
        (reach > 0.05 ? " (the quieter CPUs reach " + seconds(reach) + " further back)" : ""));
  }
  coverage.lines.push_back(lossLine(state, contents));
  if (contents.throttles != 0)
    coverage.lines.push_back("Throttled: the kernel slowed an event that fired too often " +
                             std::to_string(contents.throttles) +
                             " times (THROTTLE records); its samples are sparser there");
  if (contents.samples != 0)
    coverage.unnamedShare =
        static_cast<double>(contents.unnamedSamples) / static_cast<double>(contents.samples);
  if (contents.unnamedSamples != 0 || state.mode == RecordingMode::Memory)
    coverage.lines.push_back(
        "Unnamed: " + percent(coverage.unnamedShare) + " of the samples (" +
        std::to_string(contents.unnamedSamples) + " of " + std::to_string(contents.samples) +
        ") belong to threads whose task records are not in the report; perf shows them as :PID" +
        (contents.unnamedSamples == 0 ? std::string()
         : coverage.wrapped
             ? " (processes that started after the recording began, before the part the rings "
               "kept, and ended before the stop)"
             : " (processes that started and ended in the moment the recording began, between "
               "the snapshot of the running processes and perf's own records)"));
  coverage.lines.push_back(callGraphLine(state, contents, coverage.recordedSeconds));
  return coverage;
}

} // namespace ovk::recorder
