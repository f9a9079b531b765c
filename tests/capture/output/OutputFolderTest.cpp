// The output folder against the user it is made for: a root run writes into
// a folder that user owns, so the test plays that user, planting links and
// swapping folders, and checks that root's files keep their bytes, owner and
// mode.
#include "output/OutputFolder.h"
#include "user/UserSide.h"

#include "HostileUser.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace ovk::capture;
using ovk::test::FileSnapshot;
using ovk::test::HostileUser;
using ovk::test::TempDir;
namespace fs = std::filesystem;

namespace {

UserSide sideOf(const HostileUser& user, const std::string& workingDirectory = "/") {
  std::string error;
  auto account = lookUpUser(user.uid, static_cast<gid_t>(-1), error);
  EXPECT_TRUE(account) << error;
  return UserSide(*account, {}, workingDirectory);
}

// A root-owned file that a hostile user would love to have.
fs::path precious(const TempDir& dir) {
  const fs::path path = dir / "precious";
  std::ofstream(path) << "root's own";
  fs::permissions(path, fs::perms(0600));
  return path;
}

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

} // namespace

// The folder is made as the user: where that user may not make one, there
// is none, and the message says why; where they may, it is theirs.
TEST(OutputFolder, IsMadeWithTheUsersRights) {
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("outfolder");
  fs::permissions(dir.path(), fs::perms(0755));
  std::string error;
  const UserSide side = sideOf(user);
  EXPECT_FALSE(OutputFolder::make((dir / "in-roots-folder").string(), side, error));
  EXPECT_NE(error.find("as " + user.name + ": Permission denied"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir / "in-roots-folder"));

  const fs::path theirs = user.makeFolder(dir.path(), "theirs");
  auto folder = OutputFolder::make((theirs / "out").string(), side, error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(ownerOf(theirs / "out"), user.uid);
}

// An existing folder is taken only when it is empty and the user's own:
// never root's (say /usr/local/sbin) nor another user's, and not one with
// links already planted in it.
TEST(OutputFolder, AnExistingFolderMustBeTheUsersAndEmpty) {
  OVK_MAKE_HOSTILE_USER(user);
  OVK_MAKE_HOSTILE_USER(other);
  TempDir dir("outfolder");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path rootsEmpty = dir / "roots";
  fs::create_directory(rootsEmpty);
  const fs::path othersEmpty = other.makeFolder(dir.path(), "others");
  const fs::path planted = user.makeFolder(dir.path(), "planted");
  const fs::path target = precious(dir);
  ASSERT_EQ(user.run({"/bin/ln", "-s", target.string(), (planted / "summary.txt").string()}), 0);
  ASSERT_TRUE(fs::is_symlink(planted / "summary.txt")) << "the planted link is missing";
  const FileSnapshot before = FileSnapshot::of(target);
  const UserSide side = sideOf(user);
  const struct {
    fs::path folder;
    const char* says;
  } cases[] = {
      {rootsEmpty, "belongs to root"}, {othersEmpty, "belongs to user"}, {planted, "is not empty"}};
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(OutputFolder::make(c.folder.string(), side, error)) << c.folder;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_EQ(FileSnapshot::of(target), before);
  EXPECT_EQ(ownerOf(rootsEmpty), 0u);
  // A plain root run takes root's own empty folder.
  std::string error;
  EXPECT_TRUE(OutputFolder::make(rootsEmpty.string(), UserSide(), error)) << error;
}

// Once held, the folder is written through its descriptor: the user may
// plant links and swap the folder for a link to root's folder, and root's
// files stay as they were.
TEST(OutputFolder, PlantedLinksAndASwappedFolderReachNothingOfRoots) {
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("outfolder");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path home = user.makeFolder(dir.path(), "home");
  const fs::path rootOnly = dir / "root-only";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  const fs::path target = precious(dir);
  const FileSnapshot before = FileSnapshot::of(target);
  const UserSide side = sideOf(user);
  std::string error;
  auto folder = OutputFolder::make((home / "out").string(), side, error);
  ASSERT_TRUE(folder) << error;

  // A link planted under the name the run writes next.
  ASSERT_EQ(user.run({"/bin/ln", "-s", target.string(), (home / "out" / "summary.txt").string()}),
            0);
  ASSERT_TRUE(fs::is_symlink(home / "out" / "summary.txt"));
  EXPECT_FALSE(folder->writeNewFile("summary.txt", "x", error));
  EXPECT_NE(error.find("a symbolic link"), std::string::npos) << error;

  // The whole folder swapped for a link to root's folder.
  ASSERT_EQ(user.run({"/bin/mv", (home / "out").string(), (home / "moved").string()}), 0);
  ASSERT_EQ(user.run({"/bin/ln", "-s", rootOnly.string(), (home / "out").string()}), 0);
  ASSERT_TRUE(fs::is_symlink(home / "out")) << "the swap did not take";
  ASSERT_TRUE(folder->writeNewFile("system-info.txt", "info", error)) << error;
  EXPECT_TRUE(fs::exists(home / "moved" / "system-info.txt"));
  EXPECT_TRUE(fs::is_empty(rootOnly));

  // The library's and the recorder's view of the folder is the held one.
  std::ofstream(folder->heldPath() + "/recorder.log") << "entry";
  EXPECT_TRUE(fs::exists(home / "moved" / "recorder.log"));
  EXPECT_TRUE(fs::is_empty(rootOnly));
  EXPECT_EQ(FileSnapshot::of(target), before);
}

// The handover gives away only the files this run made, by identity: a
// name the user swapped for a link, or a hard link to a file of root's
// planted beside them, keeps root's file root's.
TEST(OutputFolder, TheHandOverTouchesOnlyWhatThisRunMade) {
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("outfolder");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path home = user.makeFolder(dir.path(), "home");
  const fs::path target = precious(dir);
  const UserSide side = sideOf(user);
  std::string error;
  auto folder = OutputFolder::make((home / "out").string(), side, error);
  ASSERT_TRUE(folder) << error;
  ASSERT_TRUE(folder->writeNewFile("system-info.txt", "info", error)) << error;
  ASSERT_TRUE(folder->writeNewFile("summary.txt", "summary", error)) << error;
  // The user swaps one of them for a link, and (where fs.protected_hardlinks
  // is off, which root stands in for here) plants a hard link.
  ASSERT_EQ(user.run({"/bin/rm", (home / "out" / "summary.txt").string()}), 0);
  ASSERT_EQ(user.run({"/bin/ln", "-s", target.string(), (home / "out" / "summary.txt").string()}),
            0);
  fs::create_hard_link(target, home / "out" / "Report.etl");
  ASSERT_EQ(fs::hard_link_count(target), 2u) << "the hard link was not planted";
  ASSERT_TRUE(fs::is_symlink(home / "out" / "summary.txt"));
  const FileSnapshot before = FileSnapshot::of(target);

  EXPECT_FALSE(folder->handOver(user.uid, user.gid, error));
  EXPECT_NE(error.find("no longer the file this run wrote"), std::string::npos) << error;
  EXPECT_EQ(ownerOf(home / "out" / "system-info.txt"), user.uid);
  EXPECT_EQ(FileSnapshot::of(target), before);
  EXPECT_EQ(ownerOf(target), 0u);
  EXPECT_FALSE(folder->plainFileSize("Report.etl")) << "a hard-linked report was taken";
}
