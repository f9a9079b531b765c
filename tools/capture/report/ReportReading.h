// The capture's one step from Report.etl to what a person reads: the report
// is read once, by perf script, and that one reading gives the summary, the
// folded stacks and the flame-graph page (and whatever other writer is
// handed the fold). For speed the reading is split over stretches of the
// recording's time, each read by a perf script of its own at once, and the
// folds are put together in time order.
#pragma once

#include "fold/CommandTree.h"
#include "fold/FoldReport.h"
#include "fold/StackFold.h"
#include "report/CaptureStacks.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

struct ReportOutcome;

struct ReportRequest {
  /// The folder, the report, who reads it, how files are written, whether
  /// there is a page; `stacks.command` names the recorded command.
  StacksRequest stacks;
  /// How many perf script runs read the report at once, each over its
  /// share of the time; 0 chooses by the CPUs online.
  unsigned passes = 0;
  /// Where on CLOCK_MONOTONIC (the recorder's sample clock) the samples lie,
  /// in nanoseconds, about: the shares are cut there (the first and the
  /// last open-ended, so nothing outside is lost). Without it one run reads
  /// all.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  /// About how long the recording ran, which sets how finely the page's time
  /// view keeps the order of the samples; 0 when not known.
  double recordedSeconds = 0.0;
  /// Told how far the reading is ("12 MB of stacks read, 2 of 8 parts
  /// done") about twice a second, on the calling thread.
  std::function<void(const std::string&)> progress;
  /// More writers of the same fold (for example another profile format),
  /// called after the folded stacks and the page, on the calling thread;
  /// each adds the files it wrote and its summary lines to the outcome.
  std::vector<std::function<void(const StackFold&, ReportOutcome&)>> writers;
};

struct ReportOutcome {
  /// summary.txt's text: the summary, then the lines that say where to
  /// look or why something is missing.
  std::string summary;
  /// The files written into the folder, by name.
  std::vector<std::string> written;
  /// The summary's last lines (also in `summary`).
  std::vector<std::string> lines;
  /// Ended by the cancel descriptor: nothing is written.
  bool interrupted = false;
  /// Why perf script could not read the report (also in `summary`); the
  /// capture goes on with the report and the ZIP.
  std::string error;
};

/// Reads the report once and writes the folded stacks and the page into
/// the folder. Blocks while perf script runs (ten minutes at most), on the
/// capture's main thread, which it also calls `progress` from.
ReportOutcome readReport(const ReportRequest& request);

/// The fold of the report alone, read as readReport reads it; `fold` is
/// made with `timeSlice`. For tools and benchmarks that want the data. With
/// several parts, the first that failed says how the reading came out.
PerfScriptFold foldReport(const ReportRequest& request, StackFold& fold);

/// The perf script arguments of part `part` of `parts` of `span` (after
/// the program name): perfScriptArguments, with the part's stretch of time;
/// the first part reaches back to the start and the last on to the end.
std::vector<std::string>
perfScriptPartArguments(const std::string& report, unsigned part, unsigned parts,
                        const std::optional<std::pair<std::uint64_t, std::uint64_t>>& span);

/// Now on CLOCK_MONOTONIC, in nanoseconds: the clock the samples carry.
std::uint64_t monotonicNow();

} // namespace ovk::capture
