// Where a capture leaves its results: the output folder and the ZIP.
#pragma once

#include "cli/CaptureOptions.h"

#include <ctime>
#include <optional>
#include <string>

namespace ovk::capture {

struct OutputPlan {
  /// Absolute, normalised, without a trailing '/'.
  std::string folder;
  /// Absolute; empty with --no-zip.
  std::string zip;
};

/// "ovk-capture-YYYYMMDD-HHMMSS" for the local time `when`.
std::string defaultFolderName(const std::tm& when);

/// Why an absolute path cannot be handed to the recorder or the archiver, or
/// empty when it can. Their command lines are split by the Windows rules and
/// the archiver expands wildcards, so a double quote, '*', '?' or a control
/// character would be read as syntax rather than as part of the name.
std::string unsafePathReason(const std::string& path);

/// True when `path` ends in ".zip", in any case.
bool hasZipSuffix(const std::string& path);

/// Resolves the output folder and the ZIP against the current directory and
/// checks them: the folder is new or an empty folder, in an existing folder;
/// the ZIP is a new file ending in .zip, in an existing folder, outside the
/// output folder (the archiver adds to an existing archive instead of
/// replacing it, so an old one would mix two captures). The default folder is
/// named after `now`, with "-2", "-3"... when that name or its ZIP is taken.
/// Nothing on error, with `error` set to one line for the user.
std::optional<OutputPlan> planOutput(const CaptureOptions& options, std::time_t now,
                                     std::string& error);

} // namespace ovk::capture
