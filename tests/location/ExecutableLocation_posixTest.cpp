// The POSIX side: /proc/self/exe is the system's word, and a copy of this
// program is started by fork and exec.
#include "OwnLocation.h"
#include "ProgramRun.h"

#include "kxtext/TextConversion.h"
#include "location/RecorderPath.h"

#include <OvkPlatform/ExecutableLocation.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ownPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

} // namespace

ovk::test::OwnLocation ovk::test::ownLocation() {
  // parent_path() drops the last separator, so it is put back to match the directory form that
  // OwnLocation promises.
  const fs::path file = ownPath();
  return {Kx::ToIString(file.string()), Kx::ToIString(file.parent_path().string() + "/")};
}

namespace {

TEST(ExecutableLocation, LongAndNonAsciiPathIsNotTruncated) {
  // Far beyond the 260 units of a Windows MAX_PATH buffer, with characters
  // outside ASCII on the way.
  fs::path dir = fs::temp_directory_path() / ("ovk-loc-" + std::to_string(::getpid()));
  // Each level adds a slash, 60 letters and 5 bytes of UTF-8, 66 in all; six make 396, and "/hôst"
  // adds 6, so the path passes 400 whatever the temporary folder is.
  for (int i = 0; i < 6; ++i)
    dir /= std::string(60, static_cast<char>('a' + i)) + "\xC3\xA9\xE8\xA8\x98";
  fs::create_directories(dir);
  const fs::path copy = dir / "h\xC3\xB4st";
  fs::copy_file(ownPath(), copy);
  ASSERT_GT(copy.string().size(), 400u);
  const fs::path report =
      fs::temp_directory_path() / ("ovk-loc-report-" + std::to_string(::getpid()));

  // The first flag lets the disabled test run; the filter keeps the copy from running this test
  // too and starting copies of its own.
  ovk::test::ProgramRun run({copy.string(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=ExecutableLocation.DISABLED_ReportToFile"},
                            {{"OVK_LOCATION_REPORT", report.string()}});
  ASSERT_EQ(run.finish(), 0) << run.output << run.error;

  std::ifstream in(report);
  std::string file, folder, recorder;
  std::getline(in, file);
  std::getline(in, folder);
  std::getline(in, recorder);
  // The report is UTF-8, as are the native paths here, so the bytes compare directly.
  EXPECT_EQ(file, copy.string());
  EXPECT_EQ(folder, dir.string() + "/");
  EXPECT_EQ(recorder, dir.string() + "/wpr.exe");
  fs::remove(report);
  // Removes from the top level down, as dir names only the deepest folder.
  fs::remove_all(fs::temp_directory_path() / ("ovk-loc-" + std::to_string(::getpid())));
}

TEST(ExecutableLocation, FolderPathKeepsNativeText) {
  // The two UTF-8 bytes of the accented letter become one wide character, and the trailing slash
  // stays.
  EXPECT_EQ(OVK::OS::getFolderPath(fs::path("/x/caf\xC3\xA9/")), L"/x/caf\u00E9/");
}

} // namespace
