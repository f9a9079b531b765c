#include "files/LogFileCheck.h"

namespace ovk::files {
namespace {

// The values of winnt.h, spelled out so that the rule builds everywhere.
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeDevice = 0x40;
constexpr std::uint32_t kAttributeReparsePoint = 0x400;

} // namespace

LogFileVerdict judgeWindowsLogFile(std::uint32_t attributes, std::uint32_t linkCount) {
  // A reparse point first: a link to a folder carries the folder attribute
  // too, and what matters is that it points elsewhere.
  if ((attributes & kAttributeReparsePoint) != 0)
    return LogFileVerdict::RefuseReparsePoint;
  if ((attributes & (kAttributeDirectory | kAttributeDevice)) != 0)
    return LogFileVerdict::RefuseNotAFile;
  // A file just created has one name; zero names a file being deleted, which
  // is no place for an entry either.
  if (linkCount != 1)
    return LogFileVerdict::RefuseHardLinked;
  return LogFileVerdict::Append;
}

LogFileVerdict judgePosixLogFile(bool regularFile, std::uint64_t linkCount) {
  if (!regularFile)
    return LogFileVerdict::RefuseNotAFile;
  if (linkCount != 1)
    return LogFileVerdict::RefuseHardLinked;
  return LogFileVerdict::Append;
}

} // namespace ovk::files
