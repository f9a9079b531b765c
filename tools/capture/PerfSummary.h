// The short summary a person wants first: the busiest processes and
// functions of a recording, by samples, as perf report counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovk::capture {

/// The field separator asked of perf report: a control character that no
/// process or symbol name holds (perf replaces it in names anyway).
inline constexpr char kPerfFieldSeparator = '\x1f';

/// perf's arguments (after the program name) for reading `report`: one row
/// per process, binary and symbol, with sample counts, no call graphs, no
/// header, fields split by kPerfFieldSeparator. --force, since an elevated
/// capture hands the report to the user before it is read.
std::vector<std::string> perfReportArguments(const std::string& report);

struct SampleRow {
  std::string process;
  std::string binary;
  /// As perf prints it: "[k] name" for the kernel, "[.] name" for user space.
  std::string symbol;
  std::uint64_t samples = 0;
};

/// Reads the rows of perf report's output (see perfReportArguments). Lines
/// that do not have that shape (comments, warnings) are skipped.
std::vector<SampleRow> parsePerfReport(const std::string& text);

struct RankedEntry {
  std::string name;
  std::uint64_t samples = 0;
};

struct PerfSummary {
  std::uint64_t totalSamples = 0;
  std::vector<RankedEntry> processes;
  std::vector<RankedEntry> functions;
};

/// Adds the rows up by process name and by function (symbol and binary), and
/// keeps the `top` largest of each, largest first, equal counts by name.
PerfSummary summarise(const std::vector<SampleRow>& rows, std::size_t top = 10);

/// The summary as a few lines of text for the terminal.
std::string renderSummary(const PerfSummary& summary);

} // namespace ovk::capture
