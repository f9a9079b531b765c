// Whether an existing recorder.log may take an entry: the log is appended by
// path on every launch, so a name that another user could point elsewhere
// (a link, a device) must not turn the append into a write somewhere else.
// Portable, so that the Windows rule is tested on every platform.
#pragma once

#include <cstdint>

namespace ovk::files {

enum class LogFileVerdict {
  Append,
  /// A symbolic link, junction or other reparse point: the entry would land
  /// in whatever it points to.
  RefuseReparsePoint,
  /// More than one name for the file: the entry would land in the other
  /// name's file too.
  RefuseHardLinked,
  /// A folder, a device or anything else that is not a plain file.
  RefuseNotAFile,
};

/// The Windows decision on the opened log's attributes (dwFileAttributes of
/// GetFileInformationByHandle, the file opened with
/// FILE_FLAG_OPEN_REPARSE_POINT) and its link count (nNumberOfLinks).
LogFileVerdict judgeWindowsLogFile(std::uint32_t attributes, std::uint32_t linkCount);

/// The same decision on POSIX facts: fstat's st_mode file type bits and
/// st_nlink of a log opened with O_NOFOLLOW (which refuses a link itself).
LogFileVerdict judgePosixLogFile(bool regularFile, std::uint64_t linkCount);

} // namespace ovk::files
