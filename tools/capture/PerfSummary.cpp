/*
 * Turns the text of perf report into a short ranking for the terminal. parsePerfReport() makes
 * rows of the text, summarise() adds them up once by process and once by function, and
 * renderSummary() prints both lists with their shares. The parser relies on the columns and the
 * separator that perfReportArguments() asks for, so the two must change together.
 */
#include "PerfSummary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace ovk::capture {
namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Empty fields are kept, so that a column's position holds: two separators in a row give an empty
// field between them, and an empty line gives one empty field.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto end = line.find(kPerfFieldSeparator, start);
    fields.push_back(trim(line.substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos)
      return fields;
    start = end + 1;
  }
}

// Takes plain digits only. Nineteen of them fit in 64 bits whatever they are, so the sum cannot
// overflow. On a bad character `value` may already have changed; the caller drops that row.
bool parseCount(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19)
    return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "[.] malloc" in "/usr/lib/libc.so.6" becomes "malloc  (libc.so.6)". Since the folder is dropped,
// equal symbols in binaries of the same file name add up as one function.
std::string functionName(const SampleRow& row) {
  std::string symbol = row.symbol;
  if (symbol.size() > 4 && symbol[0] == '[' && symbol[2] == ']' && symbol[3] == ' ')
    symbol = symbol.substr(4);
  std::string binary = row.binary;
  // A name in brackets, such as "[kernel.kallsyms]", is no path and stays whole.
  if (binary.empty() || binary[0] != '[') {
    const auto slash = binary.rfind('/');
    if (slash != std::string::npos)
      binary = binary.substr(slash + 1);
  }
  return binary.empty() ? symbol : symbol + "  (" + binary + ")";
}

std::vector<RankedEntry> ranked(const std::map<std::string, std::uint64_t>& counts,
                                std::size_t top) {
  std::vector<RankedEntry> entries;
  for (const auto& [name, samples] : counts)
    entries.push_back({name, samples});
  // The map is ordered by name, so a stable sort keeps equal counts by name.
  std::stable_sort(entries.begin(), entries.end(), [](const RankedEntry& a, const RankedEntry& b) {
    return a.samples > b.samples;
  });
  // Cut only after sorting, so that the largest entries are the ones that stay.
  if (entries.size() > top)
    entries.resize(top);
  return entries;
}

void renderList(std::ostringstream& out, const std::vector<RankedEntry>& entries,
                std::uint64_t total, bool processes) {
  for (const auto& entry : entries) {
    // Only the two numbers go through the fixed buffer; the name has no length limit and is
    // streamed on its own.
    char line[64];
    // The share is of all samples, not of those listed, so a shortened list adds up to less than
    // 100%.
    const double share =
        total == 0 ? 0.0 : 100.0 * static_cast<double>(entry.samples) / static_cast<double>(total);
    std::snprintf(line, sizeof line, "  %5.1f%% %9llu  ", share,
                  static_cast<unsigned long long>(entry.samples));
    out << line << entry.name;
    // The kernel's idle task: time no program wanted.
    if (processes && entry.name == "swapper")
      out << " (idle)";
    out << '\n';
  }
}

} // namespace

// The sort keys set the last three columns, process, binary and symbol, after the share and the
// sample count.
std::vector<std::string> perfReportArguments(const std::string& report) {
  return {"report",
          "--stdio",
          "--input",
          report,
          "--force",
          "--quiet",
          "--show-nr-samples",
          "--no-children",
          "--call-graph=none",
          "--sort",
          "comm,dso,sym",
          "--field-separator",
          std::string(1, kPerfFieldSeparator)};
}

std::vector<SampleRow> parsePerfReport(const std::string& text) {
  std::vector<SampleRow> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = splitFields(line);
    // Share, samples, process, binary, symbol.
    if (fields.size() != 5 || fields[0].empty() || fields[0].back() != '%')
      continue;
    SampleRow row;
    if (!parseCount(fields[1], row.samples))
      continue;
    row.process = fields[2];
    row.binary = fields[3];
    row.symbol = fields[4];
    rows.push_back(std::move(row));
  }
  return rows;
}

PerfSummary summarise(const std::vector<SampleRow>& rows, std::size_t top) {
  PerfSummary summary;
  std::map<std::string, std::uint64_t> processes;
  std::map<std::string, std::uint64_t> functions;
  // Each row counts once in the total and once in each map, so a function that runs in several
  // processes is ranked by its sum over them.
  for (const auto& row : rows) {
    summary.totalSamples += row.samples;
    processes[row.process] += row.samples;
    functions[functionName(row)] += row.samples;
  }
  summary.processes = ranked(processes, top);
  summary.functions = ranked(functions, top);
  return summary;
}

std::string renderSummary(const PerfSummary& summary) {
  std::ostringstream out;
  // Without samples there is nothing to rank, so one sentence replaces both lists.
  if (summary.totalSamples == 0) {
    out << "The report holds no samples.\n";
    return out.str();
  }
  out << "Busiest processes (share and samples of " << summary.totalSamples << "):\n";
  renderList(out, summary.processes, summary.totalSamples, true);
  out << "Busiest functions:\n";
  renderList(out, summary.functions, summary.totalSamples, false);
  return out.str();
}

} // namespace ovk::capture
