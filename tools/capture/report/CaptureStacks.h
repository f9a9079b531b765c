// The capture's call stacks for people and other tools: Report.folded.txt
// (one line per distinct stack, the format flame-graph tools read) and the
// offline flame-graph page, profile.html, with its viewer's licence.
#pragma once

#include "children/ChildProcess.h"
#include "fold/CommandTree.h"
#include "fold/StackFold.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

inline constexpr const char* kFoldedName = "Report.folded.txt";

struct StacksRequest {
  std::string folder;
  std::string report;
  /// perf, as the tool runs it.
  std::string perf = "perf";
  bool page = true;
  /// Names the capture in the page's title.
  std::string label;
  /// Readable once the capture is cancelled; -1 for none.
  int cancelFd = -1;
  /// Who perf script runs as (UserSide::runAs()); null: as the tool.
  const RunAs* as = nullptr;
  /// Where the tool reads the folder's own files (the recorder's notes): a
  /// root run's held folder (OutputFolder::heldPath), which no rename or link
  /// can swap; empty: `folder`.
  std::string readFolder;
  /// Makes the new file `name` in the folder with `text` (a root run writes
  /// through its held folder, OutputFolder::writeNewFile); unset: by path.
  std::function<bool(const std::string& name, const std::string& text)> write;
  /// The recorded command (or the program followed), whose profiles the
  /// page opens with.
  std::optional<CommandRecord> command;
};

struct StacksOutcome {
  /// The files written into the folder, by name.
  std::vector<std::string> written;
  /// The summary's last lines: where to look, or why something is missing.
  std::vector<std::string> lines;
  bool interrupted = false;
};

/// The files of stacks already folded (readReport in ReportReading.h reads
/// the report), with the page's parts read from `assetsFolder`. A failure
/// costs only what it concerns: it is said in `lines` and the capture goes
/// on. Blocks on the file writes.
StacksOutcome writeStackFiles(const StackFold& fold, const StacksRequest& request,
                              const std::string& assetsFolder);

} // namespace ovk::capture
