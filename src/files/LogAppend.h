// Appending one entry to a log file that is opened and closed around it.
//
// LogAppend_posix.cpp and LogAppend_windows.cpp implement it. Every launch of
// a recorder command appends its command line this way, before the launch.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ovk::files {

/// Opens `path` for appending in text mode with no sharing restriction
/// (created when missing, existing content kept), then makes the entry with
/// `entry` and writes it at the end in one piece, which appends of other
/// threads and processes never cut into or overwrite, and closes the file.
/// False, with `entry` not called, when the file did not open; a failed
/// write or close is not reported. What `entry` throws passes through, the file closed
/// without a new entry. Blocks for the file operations; any thread.
bool appendToLog(const std::filesystem::path& path, const std::function<std::string()>& entry);

} // namespace ovk::files
