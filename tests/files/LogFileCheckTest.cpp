// Which existing recorder.log may take an entry, from what the system says
// of the opened file. The Windows rule is a table of attributes and link
// counts (Wine cannot make reparse points, so the rule itself is the test).
#include "files/LogFileCheck.h"

#include <gtest/gtest.h>

namespace {

using ovk::files::LogFileVerdict;

TEST(LogFileCheck, WindowsAttributesAndLinkCounts) {
  constexpr std::uint32_t kReadOnly = 0x1, kHidden = 0x2, kDirectory = 0x10, kArchive = 0x20,
                          kDevice = 0x40, kNormal = 0x80, kReparse = 0x400, kCompressed = 0x800;
  const struct {
    std::uint32_t attributes;
    std::uint32_t links;
    LogFileVerdict verdict;
  } cases[] = {
      {kNormal, 1, LogFileVerdict::Append},
      {kArchive, 1, LogFileVerdict::Append},
      {kArchive | kHidden | kCompressed, 1, LogFileVerdict::Append},
      // Read-only is the open's business (it fails); the name is no redirect.
      {kReadOnly, 1, LogFileVerdict::Append},
      {kArchive, 2, LogFileVerdict::RefuseHardLinked},
      {kArchive, 1023, LogFileVerdict::RefuseHardLinked},
      {kArchive, 0, LogFileVerdict::RefuseHardLinked},
      {kArchive | kReparse, 1, LogFileVerdict::RefuseReparsePoint},
      // A junction or a folder link: a reparse point above all.
      {kDirectory | kReparse, 1, LogFileVerdict::RefuseReparsePoint},
      {kArchive | kReparse, 2, LogFileVerdict::RefuseReparsePoint},
      {kDirectory, 1, LogFileVerdict::RefuseNotAFile},
      {kDevice, 1, LogFileVerdict::RefuseNotAFile},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovk::files::judgeWindowsLogFile(c.attributes, c.links), c.verdict)
        << std::hex << "attributes 0x" << c.attributes << std::dec << ", links " << c.links;
}

TEST(LogFileCheck, PosixFileTypeAndLinkCount) {
  EXPECT_EQ(ovk::files::judgePosixLogFile(true, 1), LogFileVerdict::Append);
  EXPECT_EQ(ovk::files::judgePosixLogFile(true, 2), LogFileVerdict::RefuseHardLinked);
  EXPECT_EQ(ovk::files::judgePosixLogFile(true, 0), LogFileVerdict::RefuseHardLinked);
  EXPECT_EQ(ovk::files::judgePosixLogFile(false, 1), LogFileVerdict::RefuseNotAFile);
}

} // namespace
