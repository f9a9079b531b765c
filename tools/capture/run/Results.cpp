// results: what a capture writes beside its report, and the ZIP of it all.
#include "run/CaptureRun.h"

#include "pack/PackZip.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

constexpr const char* kSystemInfoName = "system-info.txt";
constexpr const char* kSummaryName = "summary.txt";

// Packs `folder` with `stackFiles` into `zip`. 0, or the exit status.
int pack(CaptureRun& run, const ResultFolder& folder, const std::string& zip,
         const std::vector<std::string>& stackFiles, Stage stage) {
  Cancellation& cancellation = *run.cancellation;
  // Under Stage::Packing a later signal makes the watcher stop the archiver. A flight passes
  // Stage::Recording, where a first signal that only asks for a stop leaves signal() at 0, so the
  // packing runs on.
  if (!cancellation.enter(stage, [&] {
        ProgressState state;
        state.step = Step::Packing;
        run.progress.show(state);
      }))
    return run.cancelled("no ZIP was made; the recording is in " + folder.path());
  std::string error;
  const bool packed = packZip(
      folder.path(), zip, stackFiles,
      [&] { return run.packStopped.load() || cancellation.signal() != 0; }, error);
  // Checked before `packed`, so that a run ended by a signal is reported as cancelled and not as a
  // packing error.
  if (cancellation.signal() != 0) {
    // Takes the watcher's lock once, so a stopArchiver call already in progress ends before the
    // ZIP is touched.
    cancellation.settle();
    std::error_code ec;
    // The signal may come just as the ZIP is completed; that ZIP is removed too, since the run
    // counts as cancelled.
    if (packed)
      fs::remove(zip, ec);
    return run.cancelled(
        "the archiver was stopped and the partial ZIP removed; the recording is in " +
        folder.path());
  }
  if (!packed)
    return run.fail(error + "; the recording is in " + folder.path());
  return 0;
}

} // namespace

// The report is read first, because its summary goes into summary.txt and the files it wrote go
// into the ZIP. Both text files are made before packing starts. Returns 0 or the exit status; once
// the report is read, `summaryText` is set even if a later step fails.
int writeResults(CaptureRun& run, ResultFolder& folder, const SystemInfo& info,
                 const ResultsRequest& request, std::string& summaryText) {
  // A flight saves its bundles while it records: a first Ctrl-C meanwhile
  // ends the flight once the bundle is whole.
  if (!request.inFlight && !run.cancellation->enter(Stage::Summarising, [&] {
        ProgressState state;
        state.step = Step::Summarising;
        run.progress.show(state);
      }))
    return run.cancelled("no ZIP was made; the recording is in " + folder.path());
  const ReportOutcome read = readTheReport(run, folder);
  if (read.interrupted)
    return run.cancelled("no ZIP was made; the recording is in " + folder.path());
  summaryText = read.summary;
  if (request.interruptedBy != 0) {
    // The text is cut to fit the 160 bytes, terminator included; 12.34 recorded seconds print as
    // 12.3 s.
    char line[160];
    std::snprintf(line, sizeof line,
                  "Interrupted: %s stopped the recording after %.1f s; this is what was recorded "
                  "until then.\n\n",
                  process::signalName(request.interruptedBy).c_str(), request.recordedSeconds);
    summaryText = line + summaryText;
  }
  std::string error;
  if (!folder.writeNewFile(kSystemInfoName, systemInfoText(info), error) ||
      !folder.writeNewFile(kSummaryName, summaryText, error))
    return run.fail(error + "; the report is in " + folder.path());
  if (run.options.noZip)
    return 0;
  return pack(run, folder, request.zip, read.written,
              request.inFlight ? Stage::Recording : Stage::Packing);
}

} // namespace ovk::capture
