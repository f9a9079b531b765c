// What holds on every platform; each platform's file adds how a copy of this
// program started from a very long, non-ASCII path reports itself.
#include "OwnLocation.h"

#include "kxtext/TextConversion.h"
#include "location/RecorderPath.h"

#include <OvkPlatform/ExecutableLocation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Run only by a copy of this program placed somewhere else (hence disabled):
// writes what the library says of its own location, in UTF-8, to the file
// named by the environment. The file appears whole, through a rename, so a
// parent that cannot wait for this process can wait for the file.
TEST(ExecutableLocation, DISABLED_ReportToFile) {
  const char* out = std::getenv("OVK_LOCATION_REPORT");
  ASSERT_NE(out, nullptr);
  const std::string partial = std::string(out) + ".partial";
  {
    std::ofstream report(partial, std::ios::binary);
    report << Kx::ToHString(OVK::OS::getExecutableFilePath()) << '\n'
           << Kx::ToHString(OVK::OS::getExecutableDirPath()) << '\n'
           << Kx::ToHString(ovk::location::getRecorderPath()) << '\n';
  }
  std::filesystem::rename(partial, out);
}

TEST(ExecutableLocation, NamesThisProgramAndItsRecorder) {
  const ovk::test::OwnLocation own = ovk::test::ownLocation();
  ASSERT_FALSE(own.file.empty());
  const std::wstring file = OVK::OS::getExecutableFilePath();
  EXPECT_EQ(file, own.file);
  const std::wstring dir = OVK::OS::getExecutableDirPath();
  EXPECT_EQ(dir, own.directory);
  EXPECT_EQ(OVK::OS::getExecutable(), own.directory + L"wpr.exe");
  EXPECT_EQ(ovk::location::getRecorderPath(), own.directory + L"wpr.exe");
  // Cached: the same text every time, and the same object for the recorder.
  EXPECT_EQ(OVK::OS::getExecutableFilePath(), file);
  EXPECT_EQ(OVK::OS::getExecutableDirPath(), dir);
  EXPECT_EQ(&ovk::location::getRecorderPath(), &ovk::location::getRecorderPath());
}

TEST(ExecutableLocation, FolderPathOfAnEmptyPathIsEmpty) {
  EXPECT_EQ(OVK::OS::getFolderPath(std::filesystem::path()), L"");
}

} // namespace
