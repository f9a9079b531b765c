// The folder a rescued report lies in: the root core made it and handed it
// over, so the user's process holds it only when it is that user's folder
// and then writes and reads it through the held descriptor alone, as it
// does the output folder.
#include "run/ResultFolder.h"
#include "user/UserSide.h"

#include "HostileUser.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ovk::capture;
using ovk::test::HostileUser;
using ovk::test::TempDir;
namespace fs = std::filesystem;

TEST(ResultFolder, ARescueIsHeldOnlyWhenItIsTheUsersFolder) {
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("result");
  fs::permissions(dir.path(), fs::perms(0755));
  std::string error;
  auto account = lookUpUser(user.uid, static_cast<gid_t>(-1), error);
  ASSERT_TRUE(account) << error;
  const UserSide side(*account, {}, "/");
  const fs::path home = user.makeFolder(dir.path(), "home");
  const fs::path rescue = user.makeFolder(home, "rescue");
  ASSERT_EQ(user.run({"/bin/touch", (rescue / "Report.etl").string()}), 0);
  const fs::path roots = dir / "roots";
  fs::create_directory(roots);
  fs::create_directory_symlink(rescue, dir / "link");
  const struct {
    fs::path folder;
    const char* says;
  } refused[] = {{roots, "belongs to root"},
                 {dir / "link", "not a folder"},
                 {rescue / "Report.etl", "not a folder"},
                 {dir / "missing", "No such file"}};
  for (const auto& c : refused) {
    EXPECT_FALSE(ResultFolder::rescued(c.folder.string(), side, error)) << c.folder;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::is_empty(roots));

  // Held, whatever it holds already; written and read through the held
  // descriptor after the user moved the folder away.
  auto folder = ResultFolder::rescued(rescue.string(), side, error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(folder->pathOf("summary.txt"), (rescue / "summary.txt").string());
  const fs::path moved = home / "moved";
  ASSERT_EQ(user.run({"/bin/mv", rescue.string(), moved.string()}), 0);
  ASSERT_TRUE(folder->writeNewFile("summary.txt", "summary", error)) << error;
  EXPECT_TRUE(fs::exists(moved / "summary.txt"));
  EXPECT_TRUE(fs::exists(folder->heldPath() + "/Report.etl"));
  EXPECT_FALSE(folder->writer()("summary.txt", "again")) << "a name this run wrote is not reused";
}
