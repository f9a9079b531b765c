// The archiver's command line, as a pure function of the caller's text.
#pragma once

#include <string>

namespace ovk::compress {

/// archiverFolder + "7za.exe a -tzip -mx3 " + archive + " " + sources.
///
/// Nothing is quoted, escaped or trimmed: callers pass names with blanks
/// already quoted, and may pass several sources or a wildcard in `sources`.
/// An empty archiverFolder leaves "7za.exe" to the system's program search.
/// Throws std::bad_alloc only.
std::wstring archiverCommandLine(const std::wstring& archiverFolder, const std::wstring& sources,
                                 const std::wstring& archive);

} // namespace ovk::compress
