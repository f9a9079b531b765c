// The names of the entries in a ZIP archive, read from its central directory.
//
// The capture checks the archive it made before it reports success: the
// archiver's exit status does not reach the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

/// The entry names recorded in the central directory of the ZIP held in
/// `bytes` (the whole file), ZIP64 archives included. Nothing when `bytes`
/// is not a readable ZIP (no end record, a directory outside the file, a
/// truncated entry); `error` then says what was wrong.
std::optional<std::vector<std::string>> zipEntryNames(const std::string& bytes, std::string& error);

/// zipEntryNames of the file at `path`; reads only its end and its directory.
std::optional<std::vector<std::string>> zipFileEntryNames(const std::string& path,
                                                          std::string& error);

} // namespace ovk::capture
