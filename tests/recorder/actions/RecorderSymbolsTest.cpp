// The recorder's own symbol archive (-stop without -skipPdbGen) for a report
// folder of another user: root records while root runs a program only root
// may read; the archive handed to the folder's owner holds only what that
// owner may read, and the kernel's symbols only as the owner sees them.
#include "HostileUser.h"
#include "RecorderRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ovk::recorder::test;
using ovk::test::readFile;

const std::string kRecorder = OVK_RECORDER_PATH;
const std::string kSecret = OVK_SECRET_PROGRAM;

RunResult recorder(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kRecorder);
  return run(arguments);
}

// The report's build ids, by the path it names them with.
std::vector<std::pair<std::string, std::string>> buildIds(const fs::path& report) {
  const auto listed =
      run({ovk::test::perfPath(), "buildid-list", "-i", report.string(), "--force"});
  EXPECT_EQ(listed.code, 0) << listed.describe();
  std::vector<std::pair<std::string, std::string>> ids;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (const auto space = line.find(' '); space != std::string::npos && space >= 3)
      ids.emplace_back(line.substr(space + 1), line.substr(0, space));
  return ids;
}

} // namespace

TEST(RecorderSymbols, AnotherUsersArchiveHoldsOnlyWhatThatUserMayRead) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "recording for another user's folder needs root";
  if (const auto why = whyPerfCannotRecord())
    GTEST_SKIP() << "perf cannot record here: " << *why;
  if (recorder({"-status"}).code == 0)
    GTEST_SKIP() << "a recording of someone else is in progress on this machine";
  OVK_MAKE_HOSTILE_USER(user);
  ovk::test::TempDir dir("symbols");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path out = user.makeFolder(dir.path(), "out");
  const fs::path rootOnly = dir / "root-only";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  const fs::path secret = rootOnly / "ovksecret";
  fs::copy_file(kSecret, secret);

  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  EXPECT_EQ(run({secret.string(), "0.5"}).code, 0);
  const auto stop = recorder({"-stop", (out / "Report.etl").string()});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  const fs::path archive = out / "Report.etl.tar.bz2";
  struct stat info {};
  ASSERT_EQ(::lstat(archive.c_str(), &info), 0) << readFile(out / "Report.etl.notes.txt");
  EXPECT_EQ(info.st_uid, user.uid);
  const fs::path unpacked = dir / "unpacked";
  fs::create_directory(unpacked);
  ASSERT_EQ(run({"/bin/tar", "-xjf", archive.string(), "-C", unpacked.string()}).code, 0);

  // The secret ran and was recorded; it is not in the archive, and every
  // object that is, the owner may read.
  bool secretRecorded = false;
  std::size_t archived = 0;
  for (const auto& [path, id] : buildIds(out / "Report.etl")) {
    const bool inArchive =
        fs::exists(unpacked / ".build-id" / id.substr(0, 2) / id.substr(2) / "elf");
    if (path == secret.string()) {
      secretRecorded = true;
      EXPECT_FALSE(inArchive) << "root's program is in the owner's archive";
    } else if (inArchive) {
      ++archived;
      EXPECT_EQ(user.run({"/usr/bin/test", "-r", path}), 0)
          << path << " is not the owner's to read";
    }
  }
  EXPECT_TRUE(secretRecorded) << "the root-only program left no build id in the report";
  EXPECT_GT(archived, 0u);

  // The kernel's symbols: the owner's own view of /proc/kallsyms, or none.
  const fs::path seen = out / "kallsyms-seen";
  ASSERT_EQ(user.run({"/bin/sh", "-c", "cat /proc/kallsyms > " + seen.string()}), 0);
  const std::string userView = readFile(seen);
  const bool showsAddresses =
      userView.substr(0, userView.find(' ')).find_first_not_of('0') != std::string::npos;
  const fs::path kernel = unpacked / "[kernel.kallsyms]";
  if (!showsAddresses) {
    EXPECT_FALSE(fs::exists(kernel)) << "kernel addresses the owner cannot see";
  } else {
    ASSERT_TRUE(fs::exists(kernel));
    for (const auto& entry : fs::directory_iterator(kernel))
      EXPECT_EQ(readFile(entry.path() / "kallsyms"), userView);
  }
}

// Collecting is done as the user the symbols are for: as root the internal
// command refuses and makes nothing.
TEST(RecorderSymbols, TheCollectionRefusesToRunAsRoot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the refusal is root's";
  ovk::test::TempDir dir("collect");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"-collect-symbols", (dir / "cache").string()},
        std::vector<std::string>{"-collect-symbols", "-archive"}}) {
    const auto refused = recorder(argv);
    EXPECT_EQ(refused.code, 2) << refused.describe();
    EXPECT_NE(refused.err.find("runs only as the user the symbols are for"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(refused.out.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "cache"));
}
