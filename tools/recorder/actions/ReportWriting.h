// Placing a report with its notes and symbol archive, as -stop does and as
// a flight recording's -snapshot does while recording goes on.
#pragma once

#include "recording/Workspace.h"
#include "report/ReportPlacement.h"
#include "state/RecordingState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder {

/// Where everything goes, known before perf is asked for its data.
struct Placements {
  Placement report;
  /// Nothing when the notes' name cannot take them (a link or a device put
  /// there): that costs the notes, never the report; `notesLost` says why.
  std::optional<Placement> notes;
  std::string notesLost;
  std::optional<Placement> archive;
};

/// How the recording (or, for a snapshot, the rings' span) ended, for the
/// notes and the caller: what was found, and the exit code a placed report
/// gets.
struct Ending {
  std::vector<std::string> notes;
  /// Said on stderr once the report is in place.
  std::string complaint;
  int result = 0;
  /// CLOCK_MONOTONIC when perf ended or was asked for its rings.
  std::int64_t stoppedNs = 0;
  /// perf's finished data; empty: the recording's own data file.
  std::string dataPath;
  /// The notes' line saying when; empty: "Stopped: now".
  std::string takenLine;
  /// A snapshot: once placed, only its data file goes, and the recording
  /// goes on; otherwise the recording is discarded.
  bool snapshot = false;
};

/// The report's, its notes' and (unless `skipSymbols`) its archive's
/// placements, all through the report's held folder.
std::optional<Placements> planReportPlacements(const std::string& reportPath, bool skipSymbols,
                                               std::string& error);
/// Lists the temporary files in the state, then creates the report's, which
/// proves the folder writable. False, with `error` set, when either fails;
/// the state then names no file.
bool reserveReportFiles(const Workspace& workspace, RecordingState& state, Placements& placements,
                        std::string& error);
/// Places the notes, the archive and the report from perf's finished data;
/// returns the exit code.
int placeFinishedReport(const Workspace& workspace, const RecordingState& state,
                        Placements& placements, Ending& ending);

} // namespace ovk::recorder
