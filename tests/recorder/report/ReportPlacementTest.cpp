/*
 * Checks how a finished report reaches the path the user named without ever leaving a half-written
 * file there. A Placement is planned first, which rejects unusable paths, may then create a
 * temporary in the destination folder, and ends in a commit of a file or a text, or in a discard.
 * The tests work on real files and look at the folder afterwards, so leftovers, ownership and
 * permissions are seen as a user would see them. Some cases need root or a second filesystem and
 * are skipped without them.
 */
#include "report/ReportPlacement.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ovk::test::readFile;

using namespace ovk::recorder;
namespace fs = std::filesystem;

class Placing : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test runs at the same time apart, and the remove_all clears what an
    // earlier run with the same id left behind.
    base_ = fs::temp_directory_path() / ("ovk-place-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "out");
    // The unnamed stream is closed at the end of the statement, so the 100000 bytes are on disk
    // before a test reads them.
    std::ofstream(base_ / "source") << std::string(100000, 'p');
  }
  void TearDown() override { fs::remove_all(base_); }

  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
      found.push_back(entry.path().filename().string());
    // Directory order is unspecified, hence the sort. Hidden files are listed too, so a forgotten
    // temporary shows up in the comparisons.
    std::sort(found.begin(), found.end());
    return found;
  }
  fs::path base_;
};

TEST_F(Placing, PathsThatCannotTakeAReport) {
  std::string error;
  // The cases differ in what is wrong with the path: a parent that is missing, a name that is an
  // existing folder, a trailing slash that leaves no file name, and a last part of "..".
  EXPECT_FALSE(Placement::plan((base_ / "missing" / "r.etl").string(), error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_FALSE(Placement::plan((base_ / "out").string(), error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
  EXPECT_FALSE(Placement::plan((base_ / "out/").string(), error));
  EXPECT_NE(error.find("names a folder"), std::string::npos) << error;
  EXPECT_FALSE(Placement::plan((base_ / "out" / "..").string(), error));
}

TEST_F(Placing, ReplacesTheFinalNameOnlyWhenComplete) {
  std::string error;
  std::ofstream(base_ / "out" / "r.etl") << "old";
  auto placement = Placement::plan((base_ / "out" / "r.etl").string(), error);
  ASSERT_TRUE(placement) << error;
  // The temporary must be in the same folder as the final name, because a rename replaces a file
  // in one step only within one filesystem.
  EXPECT_EQ(fs::path(placement->temporaryPath()).parent_path(), base_ / "out");
  ASSERT_TRUE(placement->create(error)) << error;
  // Until the commit the old report stands; the new one is being made aside.
  EXPECT_EQ(readFile(base_ / "out" / "r.etl"), "old");
  ASSERT_TRUE(placement->commitFile((base_ / "source").string(), error)) << error;
  EXPECT_EQ(readFile(base_ / "out" / "r.etl"), std::string(100000, 'p'));
  EXPECT_EQ(names(base_ / "out"), std::vector<std::string>{"r.etl"});
  struct stat info {};
  ::stat((base_ / "out" / "r.etl").c_str(), &info);
  // The report is readable by its owner alone; the mode of the file it replaced is not carried
  // over.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Placing, RelativePathsAreFixedWhenPlanned) {
  std::string error;
  const auto previous = fs::current_path();
  fs::current_path(base_);
  auto placement = Placement::plan("out/notes.txt", error);
  // The working directory belongs to the whole process, so it is restored before the first
  // assertion that could leave the test early. The commit then runs from the old directory and
  // must still write below base_.
  fs::current_path(previous);
  ASSERT_TRUE(placement) << error;
  EXPECT_EQ(placement->finalPath(), (base_ / "out" / "notes.txt").string());
  // No create() came before this: a commit can also be made straight from the plan.
  ASSERT_TRUE(placement->commitText("hello\n", error)) << error;
  EXPECT_EQ(readFile(base_ / "out" / "notes.txt"), "hello\n");
}

TEST_F(Placing, AcrossFilesystemsItCopiesThenRenames) {
  struct stat shm {};
  struct stat here {};
  // Differing device numbers are what prove that a rename from base_ to /dev/shm would fail, so
  // that the copy is really exercised.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(base_.c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no /dev/shm on another filesystem than " << base_;
  const fs::path out = fs::path("/dev/shm") / ("ovk-place-test-" + std::to_string(::getpid()));
  fs::create_directories(out);
  std::string error;
  auto placement = Placement::plan((out / "r.etl").string(), error);
  ASSERT_TRUE(placement) << error;
  ASSERT_TRUE(placement->commitFile((base_ / "source").string(), error)) << error;
  EXPECT_EQ(readFile(out / "r.etl"), std::string(100000, 'p'));
  EXPECT_EQ(names(out), std::vector<std::string>{"r.etl"});
  // This folder lies outside base_, so TearDown does not remove it.
  fs::remove_all(out);
}

TEST_F(Placing, AnotherUsersFolderGetsFilesItsOwnerOwns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can hand a file to another user";
  const fs::path theirs = base_ / "theirs";
  fs::create_directories(theirs);
  // The folder gets an owner other than root, so a file that simply kept the creator's ids would
  // show uid 0 in the checks below.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::string error;
  auto report = Placement::plan((theirs / "r.etl").string(), error);
  auto notes = Placement::plan((theirs / "r.etl.notes.txt").string(), error);
  ASSERT_TRUE(report && notes) << error;
  // The report goes through create() and the notes do not, so both ways of making a file are
  // checked for the owner.
  ASSERT_TRUE(report->create(error)) << error;
  ASSERT_TRUE(report->commitFile((base_ / "source").string(), error)) << error;
  ASSERT_TRUE(notes->commitText("notes\n", error)) << error;
  for (const char* name : {"r.etl", "r.etl.notes.txt"}) {
    struct stat info {};
    ASSERT_EQ(::stat((theirs / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << name;
    EXPECT_EQ(info.st_gid, 65534u) << name;
  }
}

// A name already taken by something that is not a report: the device, FIFO
// or link stays as it is (a root recorder asked for -stop /dev/null must not
// turn the device into a file).
TEST_F(Placing, AFinalNameThatIsNotAPlainFileIsRefused) {
  // The link points to an ordinary file, so the refusal shows that the link itself is examined and
  // not its target.
  fs::create_symlink(base_ / "source", base_ / "out" / "link.etl");
  // Nobody reads from this FIFO, so a plain blocking open for writing would hang; the plan has to
  // refuse it without one.
  ASSERT_EQ(::mkfifo((base_ / "out" / "fifo.etl").c_str(), 0600), 0);
  for (const fs::path& path :
       {fs::path("/dev/null"), base_ / "out" / "link.etl", base_ / "out" / "fifo.etl"}) {
    std::string error;
    EXPECT_FALSE(Placement::plan(path.string(), error)) << path;
    EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  }
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(readFile(base_ / "source"), std::string(100000, 'p'));
}

// The folder is held from the plan on: swapped for a link to another folder
// in between, the files still go into the folder that was planned, and the
// link's target gains nothing.
TEST_F(Placing, AFolderSwappedForALinkAfterThePlanStillGetsTheFiles) {
  fs::create_directories(base_ / "target");
  std::string error;
  auto report = Placement::plan((base_ / "out" / "r.etl").string(), error);
  ASSERT_TRUE(report) << error;
  // The sibling's name is the report's name with the suffix added, here r.etl.notes.txt.
  auto notes = report->sibling(".notes.txt", error);
  ASSERT_TRUE(notes) << error;
  // The report's temporary exists before the swap and moves along with the folder, while the notes
  // are not created until after it. Both must end up in the planned folder, now called "moved".
  ASSERT_TRUE(report->create(error)) << error;
  fs::rename(base_ / "out", base_ / "moved");
  fs::create_directory_symlink(base_ / "target", base_ / "out");
  ASSERT_TRUE(fs::is_symlink(base_ / "out"));
  ASSERT_TRUE(notes->commitText("notes\n", error)) << error;
  ASSERT_TRUE(report->commitFile((base_ / "source").string(), error)) << error;
  EXPECT_TRUE(fs::is_empty(base_ / "target"));
  EXPECT_EQ(names(base_ / "moved"), (std::vector<std::string>{"r.etl", "r.etl.notes.txt"}));
  EXPECT_EQ(readFile(base_ / "moved" / "r.etl"), std::string(100000, 'p'));
}

TEST_F(Placing, DiscardRemovesTheTemporary) {
  std::string error;
  auto placement = Placement::plan((base_ / "out" / "r.etl").string(), error);
  ASSERT_TRUE(placement && placement->create(error)) << error;
  EXPECT_TRUE(fs::exists(placement->temporaryPath()));
  placement->discard();
  // An empty folder shows that the temporary is gone and that nothing was left under the final
  // name either.
  EXPECT_TRUE(fs::is_empty(base_ / "out"));
}

} // namespace
