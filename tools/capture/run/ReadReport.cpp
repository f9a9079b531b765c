// read: the report is read once, by the user side's one entry
// (ReportReading.h): the summary, the folded stacks, the page, and from the
// same fold the bundle's pprof profile and symbols (BundleFromFold.h).
#include "run/CaptureRun.h"

#include "bundle/BundleFromFold.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

using Clock = CaptureRun::Clock;

constexpr const char* kReportName = "Report.etl";
// The recording was on a little before the tool's own clock says it was.
constexpr std::uint64_t kSpanMargin = 2'000'000'000;

// Where on the samples' clock the samples lie: between the start and now;
// memory mode's rings hold only the last part of a longer recording.
std::pair<std::uint64_t, std::uint64_t> sampleSpan(const CaptureRun& run) {
  const std::uint64_t now = monotonicNow();
  std::uint64_t first = run.recordingBeganNs - std::min(run.recordingBeganNs, kSpanMargin);
  if (run.ringSeconds && *run.ringSeconds > 0)
    first = std::max(first,
                     now - std::min<std::uint64_t>(
                               now, static_cast<std::uint64_t>(*run.ringSeconds) * 1100000000ull));
  return {first, now};
}

// The bundle's profile and symbols, from the fold `stacks` was read into.
// Symbols are collected only with the rights of whoever gets the folder: a
// rescued report, read as root, gets none.
std::function<void(const StackFold&, ReportOutcome&)> bundleWriter(const CaptureRun& run,
                                                                   ResultFolder& folder,
                                                                   const StacksRequest& stacks,
                                                                   double recordedSeconds) {
  const std::time_t stopped = std::time(nullptr);
  const std::time_t started = stopped - static_cast<std::time_t>(recordedSeconds + 0.5);
  const bool symbols = !run.options.noSymbols && (stacks.as != nullptr || !run.user.elevated());
  return
      [&folder, &stacks, started, stopped, symbols](const StackFold& fold, ReportOutcome& outcome) {
        BundleRequest bundle{{folder.path(), stacks.report, stacks.perf,
                              ovk::text::utf8FromWide(OVK::OS::getExecutable()), stacks.as,
                              stacks.cancelFd},
                             symbols,
                             started,
                             stopped,
                             folder.writer()};
        BundleOutcome made = writeBundleFromFold(fold, bundle);
        outcome.written.insert(outcome.written.end(), made.written.begin(), made.written.end());
        outcome.lines.insert(outcome.lines.end(), made.lines.begin(), made.lines.end());
      };
}

} // namespace

ReportOutcome readTheReport(CaptureRun& run, ResultFolder& folder) {
  ReportRequest request;
  StacksRequest& stacks = request.stacks;
  stacks.folder = folder.path();
  stacks.report = folder.pathOf(kReportName);
  stacks.page = !run.options.noPage;
  stacks.label = fs::path(folder.path()).filename().string();
  stacks.cancelFd = run.cancellation->wakeFd();
  // The folder is the user's and so is this process; its own files are read
  // and made through its held descriptor.
  stacks.as = folder.reader();
  stacks.readFolder = folder.heldPath();
  stacks.write = folder.writer();
  if (run.commandTree)
    stacks.command = run.commandTree->record();
  request.recordedSeconds =
      std::chrono::duration<double>(Clock::now() - run.recordingBegan).count();
  request.span = sampleSpan(run);
  const auto began = Clock::now();
  request.progress = [&run, began](const std::string& detail) {
    ProgressState state;
    state.step = Step::Summarising;
    state.elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    state.detail = detail;
    run.progress.show(state);
  };
  request.writers.push_back(bundleWriter(run, folder, stacks, request.recordedSeconds));
  return readReport(request);
}

} // namespace ovk::capture
