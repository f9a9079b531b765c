/*
 * Checks where the recorder keeps its state and spool data for root and for other users, and which
 * directories it accepts as private. The candidate functions are compared with exact lists, so the
 * order of preference is tested as well as the paths. The fixture's tests work on real directories
 * in a temporary folder of their own, made before each test and removed after it. The last test
 * forks a second process to hold the lock, with two pipes fixing the order of its steps and the
 * parent's.
 */
#include "state/StateDirectory.h"

#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ovk::recorder;
namespace fs = std::filesystem;

TEST(StateDirectory, WhereEachUserKeepsItsState) {
  // Root's list ignores the runtime directory passed in.
  EXPECT_EQ(stateDirectoryCandidates(0, "/run/user/0"),
            std::vector<std::string>{"/run/ovk-recorder"});
  // The trailing slash must not be doubled in the result. The runtime folder comes first, and the
  // fallback in /tmp carries the user id, so two users never share a name there.
  EXPECT_EQ(stateDirectoryCandidates(1000, "/run/user/1000/"),
            (std::vector<std::string>{"/run/user/1000/ovk-recorder", "/tmp/ovk-recorder-1000"}));
  // A relative runtime directory would depend on the folder a command runs in.
  EXPECT_EQ(stateDirectoryCandidates(1000, "run/user"),
            std::vector<std::string>{"/tmp/ovk-recorder-1000"});
  EXPECT_EQ(stateDirectoryCandidates(1000, nullptr),
            std::vector<std::string>{"/tmp/ovk-recorder-1000"});
  // Root's data never goes where a user can make the folder first, nor into
  // memory; a user's stays in its runtime folder.
  EXPECT_EQ(spoolDirectoryCandidates(0, "/run/user/0"),
            std::vector<std::string>{"/var/lib/ovk-recorder"});
  EXPECT_EQ(spoolDirectoryCandidates(0, nullptr),
            std::vector<std::string>{"/var/lib/ovk-recorder"});
  EXPECT_EQ(spoolDirectoryCandidates(1000, "/run/user/1000"),
            (std::vector<std::string>{"/run/user/1000/ovk-recorder", "/tmp/ovk-recorder-1000"}));
  EXPECT_EQ(spoolDirectoryCandidates(1000, nullptr),
            std::vector<std::string>{"/tmp/ovk-recorder-1000"});
}

class PrivateDirectories : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid keeps test processes running side by side apart; the removal below clears what an
    // earlier process with the same pid may have left.
    base_ = fs::temp_directory_path() / ("ovk-statedir-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(PrivateDirectories, MadePrivateAndReopened) {
  std::string error;
  const std::string path = (base_ / "state").string();
  auto made = PrivateDirectory::open(path, error);
  ASSERT_TRUE(made) << error;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The directory exists by now, so this call has to accept one it did not make.
  EXPECT_TRUE(PrivateDirectory::open(path, error)) << error;
}

TEST_F(PrivateDirectories, UnsafeOnesAreRefused) {
  std::string error;
  fs::create_directories(base_ / "target");
  ::chmod((base_ / "target").c_str(), 0700);
  // The target itself is private and belongs to this user, so only the link can be the reason for
  // the refusal.
  fs::create_directory_symlink(base_ / "target", base_ / "link");
  EXPECT_FALSE(PrivateDirectory::open((base_ / "link").string(), error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;

  fs::create_directories(base_ / "open");
  ::chmod((base_ / "open").c_str(), 0755);
  EXPECT_FALSE(PrivateDirectory::open((base_ / "open").string(), error));
  EXPECT_NE(error.find("others may use it (mode 0755"), std::string::npos) << error;

  // The parent is missing too: open does not create a whole path.
  EXPECT_FALSE(PrivateDirectory::open((base_ / "missing" / "state").string(), error));

  // Giving a directory away takes root. Its mode is 0700, which leaves the owner as the only
  // ground for refusal.
  if (::geteuid() == 0) {
    fs::create_directories(base_ / "foreign");
    ::chmod((base_ / "foreign").c_str(), 0700);
    ASSERT_EQ(::chown((base_ / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PrivateDirectory::open((base_ / "foreign").string(), error));
    EXPECT_NE(error.find((base_ / "foreign").string() + " belongs to another user (user 65534"),
              std::string::npos)
        << error;
  }
}

TEST_F(PrivateDirectories, FirstUsableCandidateWins) {
  std::string error;
  fs::create_directories(base_ / "open");
  ::chmod((base_ / "open").c_str(), 0755);
  // The first candidate fails for its missing parent and the second for its mode 0755; the third
  // does not exist yet and is created.
  const auto chosen = PrivateDirectory::openFirst(
      {(base_ / "missing" / "x").string(), (base_ / "open").string(), (base_ / "good").string()},
      error);
  ASSERT_TRUE(chosen) << error;
  EXPECT_EQ(chosen->path(), (base_ / "good").string());
}

TEST_F(PrivateDirectories, TheLockIsExclusiveAndDiesWithItsHolder) {
  std::string error;
  auto dir = PrivateDirectory::open((base_ / "state").string(), error);
  ASSERT_TRUE(dir) << error;
  // Another process holds the lock until it exits; exec'd children of the
  // holder do not inherit it.
  ovk::io::UniqueFd ready[2], release[2];
  // The child reports through ready and waits on release; index 0 is the reading end and index 1
  // the writing end.
  ASSERT_TRUE(ovk::io::makePipe(ready[0], ready[1]));
  ASSERT_TRUE(ovk::io::makePipe(release[0], release[1]));
  const pid_t holder = ::fork();
  // The child leaves through _exit, so it never runs the rest of the test or the fixture's
  // TearDown, which would remove the folder under the parent.
  if (holder == 0) {
    std::string e;
    auto lock =
        StateLock::acquire(*dir, std::chrono::steady_clock::now() + std::chrono::seconds(5), e);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1].get(), &c, 1);
    (void)!::read(release[0].get(), &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for the lock, so the parent's attempt below cannot come
  // first.
  ASSERT_EQ(::read(ready[0].get(), &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(StateLock::acquire(*dir, start + std::chrono::milliseconds(100), error));
  EXPECT_NE(error.find("another ovk-recorder command is still running"), std::string::npos);
  (void)!::write(release[1].get(), "x", 1);
  ::waitpid(holder, nullptr, 0);
  // _exit ran no destructors in the child, so the lock went with the process itself.
  EXPECT_TRUE(
      StateLock::acquire(*dir, std::chrono::steady_clock::now() + std::chrono::seconds(5), error))
      << error;
}

} // namespace
