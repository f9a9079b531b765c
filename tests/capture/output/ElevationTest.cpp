#include "output/Elevation.h"
#include "cli/CaptureOptions.h"
#include "user/UserSide.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ovk::capture;
using ovk::test::TempDir;

namespace {

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

} // namespace

// Whom the results go to, from the variables pkexec and sudo set; any value
// that is not the plain decimal id of an account here (and, for SUDO_GID,
// one of its groups) refuses the run instead of falling back to a plain
// root run with the command as root. nobody (65534) is on every system.
TEST(Elevation, TheResultsGoToTheUserWhoAskedAndOddIdsRefuse) {
  const struct {
    uid_t effective;
    std::map<std::string, std::string> environment;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    bool refused;
  } cases[] = {
      {0, {{"PKEXEC_UID", "65534"}}, 65534, 65534, false},
      {0, {{"PKEXEC_UID", "65534"}, {"SUDO_UID", "0"}}, 65534, 65534, false},
      {0, {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, 65534, 65534, false},
      {0, {{"PKEXEC_UID", "0"}}, std::nullopt, std::nullopt, false},
      {0, {}, std::nullopt, std::nullopt, false},
      {65534, {{"PKEXEC_UID", "1000"}}, std::nullopt, std::nullopt, false},
      {0, {{"PKEXEC_UID", "12a"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", ""}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "-1"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "+65534"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", " 65534"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "065534"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "65534abc"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "4294967295"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "99999999999"}}, std::nullopt, std::nullopt, true},
      {0, {{"PKEXEC_UID", "3999999999"}}, std::nullopt, std::nullopt, true},
      {0, {{"SUDO_UID", "65534"}}, std::nullopt, std::nullopt, true},
      {0, {{"SUDO_UID", "65534"}, {"SUDO_GID", "0"}}, std::nullopt, std::nullopt, true},
      {0, {{"SUDO_UID", "65534"}, {"SUDO_GID", "-1"}}, std::nullopt, std::nullopt, true},
      {0, {{"SUDO_UID", "x"}, {"SUDO_GID", "65534"}}, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto target = handOverTarget(
        c.effective,
        [&c](const char* name) -> const char* {
          const auto found = c.environment.find(name);
          return found == c.environment.end() ? nullptr : found->second.c_str();
        },
        error);
    const std::string label = testing::PrintToString(c.environment);
    EXPECT_EQ(!error.empty(), c.refused) << label << ": " << error;
    ASSERT_EQ(target.has_value(), c.uid.has_value()) << label;
    if (c.refused) {
      EXPECT_NE(error.find("nothing was recorded"), std::string::npos) << error;
    }
    if (!target)
      continue;
    EXPECT_EQ(target->uid, *c.uid);
    EXPECT_EQ(target->gid, *c.gid);
  }
}

TEST(Elevation, HandingOverFollowsNoSymbolicLink) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing owners needs root";
  TempDir dir("handover");
  const fs::path folder = dir / "capture";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "Report.etl") << "r";
  std::ofstream(folder / "sub" / "deep.txt") << "d";
  std::ofstream(dir / "outside.txt") << "o";
  // Links that someone could have put there to get root to hand over files
  // that are not the capture's.
  fs::create_symlink(dir / "outside.txt", folder / "link");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", folder / "dirlink");
  std::ofstream(dir / "result.zip") << "z";

  std::string error;
  const HandOverTarget nobody{65534, 65534};
  EXPECT_TRUE(handOver(nobody, folder.string(), (dir / "result.zip").string(), error)) << error;
  for (const auto& path : {folder, folder / "sub", folder / "Report.etl", folder / "sub/deep.txt",
                           folder / "link", folder / "dirlink", dir / "result.zip"})
    EXPECT_EQ(ownerOf(path), 65534u) << path;
  EXPECT_EQ(ownerOf(dir / "outside.txt"), 0u);
  EXPECT_EQ(ownerOf(dir / "elsewhere"), 0u);

  // A folder that was swapped for a link is not followed either.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "swapped");
  EXPECT_FALSE(handOver(nobody, (dir / "swapped").string(), "", error));
  EXPECT_EQ(ownerOf(dir / "real"), 0u);
}

// --env names variables for the recorded command: a value given outright
// wins, and nothing unknown is made up.
TEST(Elevation, TheNamedVariablesReachTheCommand) {
  const std::map<std::string, std::string> env = {{"DISPLAY", ":0"}, {"LANG", "C.UTF-8"}};
  const auto lookup = [&](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  };
  EXPECT_EQ(forwardedEnvironment({"DISPLAY", "MISSING", "LANG=de_DE.UTF-8", "LANG"}, lookup),
            (std::vector<std::string>{"LANG=de_DE.UTF-8", "DISPLAY=:0"}));
}

// What the user's programs get: that user's own variables and a standard
// PATH, then what they forwarded, never an LD_* variable.
TEST(Elevation, TheAskingUsersEnvironment) {
  AskingUser user;
  user.name = "ada";
  user.home = "/home/ada";
  user.shell = "/bin/zsh";
  EXPECT_EQ(userEnvironment(user, {"DISPLAY=:0", "LD_PRELOAD=/tmp/x.so", "LD_LIBRARY_PATH=/t"}),
            (std::vector<std::string>{"HOME=/home/ada", "USER=ada", "LOGNAME=ada", "SHELL=/bin/zsh",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:0"}));
}
