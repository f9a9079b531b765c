// Constant texts of the command set, made at load.
#pragma once

#include <string>

namespace ovk::profilecommands {

/// The start command's default arguments: the profiles CPU and GPU.
extern const std::wstring kStartDefaultArguments;

/// The stop command's default arguments are these two pieces with the
/// output-file placeholder between them, so the report path lands inside the
/// quotes: -stop "{OutputFileName}" -skipPdbGen
extern const std::wstring kStopArgumentsBeforeReport;
extern const std::wstring kStopArgumentsAfterReport;

/// The cancel command's default arguments.
extern const std::wstring kCancelDefaultArguments;

/// The file the recorder is told to write in the output folder.
extern const std::string kReportFileName;

} // namespace ovk::profilecommands
