// The report-writing steps a stop and a flight's snapshot share: where the
// report and its side files go, the files reserved before perf is asked for
// its data, and the notes, the symbol archive and the report placed from it.
#include "actions/ReportWriting.h"

#include "cli/RecorderExitCodes.h"
#include "perf/PerfCommandLine.h"
#include "perf/PerfDataScan.h"
#include "perf/PerfProcess.h"
#include "report/ReportCoverage.h"
#include "report/ReportMerge.h"
#include "report/SymbolArchive.h"

#include <ctime>
#include <unistd.h>

#include <filesystem>

namespace ovk::recorder {

namespace {

constexpr auto kArchiveLimit = std::chrono::minutes(30);

// Makes the build-id archive; returns what the notes say of the symbols.
// Drops the archive's placement when there is none to place, and turns a
// successful `result` into a failure when it could not be made.
std::string collectSymbols(const Workspace& workspace, const RecordingState& state,
                           const std::string& dataPath, const std::string& reportName,
                           std::optional<Placement>& archive, int& result) {
  if (!archive)
    return "not collected (-skipPdbGen)";
  const std::string& id = state.recordingId;
  std::string archiveError;
  // Root collects for another user with that user's rights.
  std::optional<uid_t> owner;
  if (::geteuid() == 0 && archive->folderOwner() != 0)
    owner = archive->folderOwner();
  const auto outcome =
      makeSymbolArchive({findPerf().value_or("perf"), dataPath, workspace.file(id, kSymbolCache),
                         workspace.file(id, kArchiveFile), workspace.folder(id), owner},
                        Clock::now() + kArchiveLimit, archiveError);
  const std::string archiveName = reportName + ".tar.bz2";
  if (outcome == ArchiveOutcome::Made)
    return archiveName + "; on the machine that reads the report, unpack it with\n  tar xf " +
           archiveName + " -C ~/.debug";
  archive.reset();
  if (outcome == ArchiveOutcome::NothingToArchive)
    return "none needed (no sample hit an object with a build id)";
  say("the symbol archive could not be made: " + archiveError);
  if (result == kExitOk)
    result = kExitFailed;
  return "the archive could not be made (" + archiveError + ")";
}

std::string notesText(const RecordingState& state, const std::string& reportName,
                      const std::string& takenLine, const std::string& captured,
                      const std::string& symbols, const std::string& coverage,
                      const std::vector<std::string>& extraNotes) {
  std::string text = "Recorded by ovk-recorder with Linux perf.\n";
  text += "Report: " + reportName + ", in perf's own data format; read it with\n";
  text += "  perf report -i " + reportName + "\n  perf script -i " + reportName + "\n";
  text += "Started: " + utcTime(state.startedAt) + "\n";
  text += !takenLine.empty()
              ? takenLine + "\n"
              : "Stopped: " + utcTime(static_cast<std::int64_t>(std::time(nullptr))) + "\n";
  text += "Profiles: " + joined(state.profiles, " ") + "\n";
  text += "Recorded:\n";
  for (const auto& description : state.descriptions)
    text += "  " + description + "\n";
  for (const auto& line : perfRecordNotes())
    text += "  " + line + "\n";
  text += coverage + "\n";
  if (!captured.empty())
    text += "perf: " + captured + "\n";
  text += "Symbols: " + symbols + "\n";
  std::vector<std::string> notes = state.notes;
  notes.insert(notes.end(), extraNotes.begin(), extraNotes.end());
  if (!notes.empty()) {
    text += "Notes:\n";
    for (const auto& note : notes)
      text += "  " + note + "\n";
  }
  return text;
}

// Puts perf's data in time order with the snapshot of the start merged in,
// and its header's sample times filled (ReportMerge.h). A merge that fails
// leaves perf's data as it was, which perf still reads: the notes say so.
void mergeIntoReport(const Workspace& workspace, const RecordingState& state,
                     const std::string& dataPath, Ending& ending) {
  const std::string snapshot = workspace.file(state.recordingId, kTaskSnapshotFile);
  const bool haveSnapshot = ::access(snapshot.c_str(), F_OK) == 0;
  ReportMergeOutcome outcome;
  std::string error;
  // A flight's task snapshot is taken again at each of its snapshots.
  if (!mergeReport({dataPath, haveSnapshot ? snapshot : std::string(), ringsFilledSinceNs(state)},
                   outcome, error))
    ending.notes.push_back("the report is perf's data as perf wrote it (" + error +
                           "): readers that go by time may find its closing records out of order");
  else if (!outcome.snapshotProblem.empty())
    ending.notes.push_back("the processes running at the start could not be merged in (" +
                           outcome.snapshotProblem + ")");
}

} // namespace

std::optional<Placements> planReportPlacements(const std::string& reportPath, bool skipSymbols,
                                               std::string& error) {
  auto report = Placement::plan(reportPath, error);
  if (!report)
    return std::nullopt;
  // One folder for all three, held by the report's descriptor.
  std::string notesLost;
  auto notes = report->sibling(".notes.txt", notesLost);
  std::optional<Placement> archive;
  if (!skipSymbols)
    archive = report->sibling(".tar.bz2", error);
  if (!skipSymbols && !archive)
    return std::nullopt;
  return Placements{std::move(*report), std::move(notes), notesLost, std::move(archive)};
}

bool reserveReportFiles(const Workspace& workspace, RecordingState& state, Placements& placements,
                        std::string& error) {
  // Files an interrupted stop left beside another report go now.
  for (const auto& file : state.temporaryFiles)
    ::unlink(file.c_str());
  state.temporaryFiles = {placements.report.temporaryPath()};
  if (placements.notes)
    state.temporaryFiles.push_back(placements.notes->temporaryPath());
  if (placements.archive)
    state.temporaryFiles.push_back(placements.archive->temporaryPath());
  if (!storeState(workspace.state.fd(), state, error))
    return false;
  if (!placements.report.create(error)) {
    placements.report.discard();
    state.temporaryFiles.clear();
    std::string ignored;
    storeState(workspace.state.fd(), state, ignored);
    return false;
  }
  return true;
}

int placeFinishedReport(const Workspace& workspace, const RecordingState& state,
                        Placements& placements, Ending& ending) {
  const std::string dataPath =
      ending.dataPath.empty() ? workspace.file(state.recordingId, kDataFile) : ending.dataPath;
  const auto summary = workspace.perfLog(state.recordingId);
  const std::string reportName =
      std::filesystem::path(placements.report.finalPath()).filename().string();
  // perf names the file it wrote; the caller knows it by the report's name.
  std::string captured = summary.captured;
  if (const auto at = captured.find(dataPath); at != std::string::npos)
    captured.replace(at, dataPath.size(), reportName);
  mergeIntoReport(workspace, state, dataPath, ending);
  std::string coverage;
  std::string scanError;
  // A flight recording's rings hold only what came after its last snapshot.
  RecordingState covered = state;
  covered.activeSinceNs = ringsFilledSinceNs(state);
  if (const auto contents = scanPerfDataFile(dataPath, scanError))
    coverage = describeCoverage(covered, *contents, ending.stoppedNs).paragraph;
  else
    coverage = std::string(kCoverageKey) + "unknown (" + scanError + ")";
  int result = ending.result;
  const std::string symbols =
      collectSymbols(workspace, state, dataPath, reportName, placements.archive, result);

  // The report goes last: once it is there, so is everything beside it.
  std::string error;
  const std::string text =
      notesText(state, reportName, ending.takenLine, captured, symbols, coverage, ending.notes);
  // The notes' name is the user's to spoil: a failure there costs the notes.
  if (placements.notes && !placements.notes->commitText(text, placements.notesLost))
    placements.notes->discard();
  if ((placements.archive &&
       !placements.archive->commitFile(workspace.file(state.recordingId, kArchiveFile), error)) ||
      !placements.report.commitFile(dataPath, error)) {
    if (ending.snapshot)
      say(error + "; this snapshot is lost (perf's rings were written out), the recording goes on");
    else
      say(error + "; the recording is kept: run -stop again with another path, or -cancel to "
                  "discard it");
    return kExitFailed;
  }
  if (ending.snapshot)
    ::unlink(dataPath.c_str());
  else
    discardRecording(workspace, state, std::nullopt);
  tell("report: " + placements.report.finalPath() +
       (captured.empty() ? "" : " (" + captured + ")"));
  if (!placements.notesLost.empty())
    say("the notes were not placed: " + placements.notesLost);
  if (!ending.complaint.empty())
    say(ending.complaint);
  return result;
}

} // namespace ovk::recorder
