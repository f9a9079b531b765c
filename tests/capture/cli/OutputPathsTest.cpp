/*
 * Checks how planOutput turns the given names, or none, into the full paths of the output folder
 * and its ZIP, or refuses them with an error. Planning looks at the file system but makes nothing.
 * Each test therefore lays out its own files in a TempDir and makes that the working directory
 * through InFolder, because relative and default names are resolved against it. A fixed time makes
 * the default name predictable.
 */
#include "cli/OutputPaths.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using ovk::capture::CaptureOptions;
using ovk::capture::planOutput;
using ovk::test::TempDir;

namespace {

// Runs planOutput with `dir` as the working directory.
class InFolder {
public:
  // The old directory is stored before the change, since members are initialised ahead of the
  // constructor's body. Declare this after the TempDir: objects are destroyed in reverse order, so
  // the process leaves the folder before the TempDir object goes.
  explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(previous_); }

private:
  fs::path previous_;
};

// Gives 2026-12-22 16:40:05 in local time, as tm_year counts from 1900 and tm_mon from 0. With
// tm_isdst at -1 mktime works out summer time itself, so the expected "20261222-164005" holds in
// any zone where names use local time.
std::time_t fixedTime() {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 22;
  when.tm_hour = 16;
  when.tm_min = 40;
  when.tm_sec = 5;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

} // namespace

TEST(OutputPaths, DefaultFolderIsNamedAfterTheTimeAndTheZipSitsBesideIt) {
  TempDir dir("plan");
  InFolder here(dir.path());
  std::string error;
  const auto plan = planOutput(CaptureOptions{}, fixedTime(), error);
  ASSERT_TRUE(plan) << error;
  // The temporary folder may be reached through a link, while the working directory is reported
  // with links resolved, so the expected path is resolved too.
  const std::string base = fs::canonical(dir.path()).string() + "/ovk-capture-20261222-164005";
  EXPECT_EQ(plan->folder, base);
  EXPECT_EQ(plan->zip, base + ".zip");
  EXPECT_FALSE(fs::exists(plan->folder)) << "planning makes nothing";
}

TEST(OutputPaths, TakenDefaultNamesGetANumber) {
  TempDir dir("plan");
  InFolder here(dir.path());
  const std::string base = fs::canonical(dir.path()).string() + "/ovk-capture-20261222-164005";
  // The plain name is taken by a folder, -2 by a ZIP alone and -3 by a link. Folder and ZIP share
  // one number, so both must be free, and 4 is the first that fits.
  fs::create_directory(base);
  touch(base + "-2.zip");
  // A dangling link counts as taken: the archiver would write through it.
  fs::create_symlink(dir / "nowhere", base + "-3");
  std::string error;
  const auto plan = planOutput(CaptureOptions{}, fixedTime(), error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->folder, base + "-4");
  EXPECT_EQ(plan->zip, base + "-4.zip");
}

TEST(OutputPaths, GivenNamesAreResolvedAgainstTheWorkingFolder) {
  TempDir dir("plan");
  InFolder here(dir.path());
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "zips");
  CaptureOptions options;
  // Both names need tidying: the "./", the last slash and the "zips/.." must vanish from the plan.
  // The ending is accepted in capitals and kept so.
  options.outputDir = "./empty/";
  options.zipPath = "zips/../zips/Result.ZIP";
  std::string error;
  auto plan = planOutput(options, fixedTime(), error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->folder, root + "/empty") << "an existing empty folder is used";
  EXPECT_EQ(plan->zip, root + "/zips/Result.ZIP");

  options.zipPath.clear();
  options.noZip = true;
  plan = planOutput(options, fixedTime(), error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->zip, "");
}

TEST(OutputPaths, UnusablePlacesAreRefusedWithOneLine) {
  TempDir dir("plan");
  InFolder here(dir.path());
  fs::create_directory(dir / "full");
  touch(dir / "full" / "old.txt");
  touch(dir / "file");
  touch(dir / "old.zip");
  fs::create_directory(dir / "out");
  // An empty zip means none was given, and an empty says means the plan must succeed. The rows can
  // share one folder because planning creates nothing, so "new" stays free throughout. The invalid
  // UTF-8 comes in three kinds: lone Latin-1 bytes, an overlong form, and a character cut short.
  const struct {
    const char* output;
    const char* zip;
    const char* says;
  } cases[] = {
      {"full", "", "is not empty"},
      {"file", "", "exists and is not a folder"},
      {"missing/out", "", "is not an existing folder"},
      {"new", "old.zip", "already exists"},
      {"new", "", ""}, // the control: new folder, new.zip beside it
      {"out", "", ""},
      {"new", "result.7z", "must end in .zip"},
      {"new", ".zip", "must end in .zip"},
      {"new", "new/inside.zip", "inside the output folder"},
      {"new", "missing/r.zip", "is not an existing folder"},
      {"with\"quote", "", "double quote"},
      {"star*", "", "wildcards"},
      {"new", "what?.zip", "wildcards"},
      {"line\nbreak", "", "control characters"},
      {"latin1-\xe9t\xe9", "", "not valid UTF-8"},
      {"overlong-\xc0\xaf", "", "not valid UTF-8"},
      {"utf8-\xc3\xa9t\xc3\xa9", "", ""},
      {"new", "cut-\xe2\x82.zip", "not valid UTF-8"},
      {"/", "", "root folder"},
  };
  for (const auto& c : cases) {
    CaptureOptions options;
    options.outputDir = c.output;
    options.zipPath = c.zip;
    std::string error;
    const auto plan = planOutput(options, fixedTime(), error);
    if (*c.says == '\0') {
      EXPECT_TRUE(plan) << c.output << " " << c.zip << ": " << error;
      continue;
    }
    EXPECT_FALSE(plan) << c.output << " " << c.zip;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.output << " " << c.zip << ": " << error;
    // The search starts after the quoted name, since a name such as "line\nbreak" brings its own
    // line break.
    EXPECT_EQ(error.find('\n', error.find(c.output) + std::string(c.output).size()),
              std::string::npos)
        << error;
  }
}

TEST(OutputPaths, NonAsciiNamesAreKept) {
  TempDir dir("plan");
  InFolder here(dir.path());
  CaptureOptions options;
  options.outputDir = "Mesures \xc3\xa9t\xc3\xa9 \xe6\xb8\xac";
  std::string error;
  const auto plan = planOutput(options, fixedTime(), error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(fs::path(plan->folder).filename().string(), options.outputDir);
  EXPECT_EQ(plan->zip, plan->folder + ".zip");
}
