/*
 * Checks that makeFallbackFolder gives each call a new, empty folder that only the caller can
 * enter, and that it refuses a parent that is a symbolic link or does not exist.
 */
#include "output/FallbackFolder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ovk::capture::makeFallbackFolder;

TEST(FallbackFolder, AFreshPrivateFolderOrARefusal) {
  ovk::test::TempDir dir("fallback");
  std::string error;
  const auto first = makeFallbackFolder(dir.path().string(), error);
  ASSERT_TRUE(first) << error;
  const auto second = makeFallbackFolder(dir.path().string(), error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(*first, *second) << "every capture gets a folder of its own";
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(fs::path(made).parent_path(), dir.path());
    EXPECT_EQ(fs::path(made).filename().string().rfind("ovk-capture-rescued-", 0), 0u) << made;
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask takes in the setuid, setgid and sticky bits, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "nobody else may put anything in it";
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_empty(made));
  }

  // A parent a user swapped for a link is not followed; a missing one is
  // said so.
  fs::create_directory(dir / "real");
  // The link's target exists, so a refusal can only come from the link itself.
  fs::create_directory_symlink(dir / "real", dir / "link");
  struct Case {
    fs::path parent;
    const char* says;
  };
  for (const Case& c : {Case{dir / "link", "cannot open"}, Case{dir / "missing", "cannot open"}}) {
    // Both cases expect the same words, so text left from the first must not satisfy the second.
    error.clear();
    EXPECT_FALSE(makeFallbackFolder(c.parent.string(), error)) << c.parent;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::is_empty(dir / "real")) << "nothing made through the link";
}

} // namespace
