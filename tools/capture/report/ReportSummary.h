// The short summary a person reads first, from the folded report: the
// recorded command first (its outcome, its time, its hottest functions and
// call paths), then the busy part of the machine with the idle share on one
// line of its own, then each other event in a section of its own (context
// switches as time off the CPU, wake-ups and the rest as counts), since
// unlike events added together mean nothing.
#pragma once

#include "fold/CommandTree.h"
#include "fold/StackFold.h"

#include <cstddef>
#include <optional>
#include <string>

namespace ovk::capture {

struct SummaryOptions {
  /// The command the capture recorded or followed, with its processes as it
  /// saw them; the report's fork records add the ones made meanwhile.
  std::optional<CommandRecord> command;
  /// How many programs and functions each list names.
  std::size_t top = 10;
};

/// The summary as lines of text for the terminal and summary.txt.
std::string renderReportSummary(const StackFold& fold, const SummaryOptions& options);

/// The command's processes: what the capture saw, and what the report's
/// fork records show them making.
std::set<std::int64_t> commandProcesses(const StackFold& fold, const CommandRecord& command);

/// The CPU series the summary and the page count: the one with the most
/// samples.
std::optional<std::uint32_t> mainCpuSeries(const StackFold& fold);

} // namespace ovk::capture
