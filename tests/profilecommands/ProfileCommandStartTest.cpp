/*
 * Checks how a start command turns a space-separated list of profile names into its arguments, and
 * what that rebuild leaves alone. The first two tests compare argument text and launch nothing.
 * The last launches the fake recorder twice from one command, rebuilding the arguments while the
 * first run hangs and again after it has ended, then reads the journal to see what each run
 * received.
 */
#include "CommandSetFixture.h"

namespace {

using OVK::ProfileCommandStart;
using namespace ovk::test;

// The rows fit one rule: a space ends a name, each name yields "-start " plus itself, and
// whitespace is trimmed off the end of the joined text. "CPU  " holds "CPU" and an empty name,
// giving "-start CPU -start " before the trim, while "CPU " holds just the one name.
TEST(ProfileCommandStart, SetProfilesExpandsEachNameIntoAStartOption) {
  const struct {
    std::string profiles;
    std::wstring arguments;
  } rows[] = {
      {"", L"-keep"},
      {"CPU", L"-start CPU"},
      {"CPU GPU", L"-start CPU -start GPU"},
      {"CPU  GPU", L"-start CPU -start  -start GPU"},
      {" CPU", L"-start  -start CPU"},
      {"CPU ", L"-start CPU"},
      {"CPU  ", L"-start CPU -start"},
      {" ", L"-start"},
      {"CPU GPU\r\n", L"-start CPU -start GPU"},
      {"CPU\tGPU", L"-start CPU\tGPU"},
      {"CPU\t", L"-start CPU"},
      // The trim takes the end only; what sits inside stays.
      {"A\n B", L"-start A\n -start B"},
      {"\"Power Saver\" x", L"-start \"Power -start Saver\" -start x"},
      {"caf\xC3\xA9 \xE8\xA8\x98", L"-start caf\u00E9 -start \u8A18"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.profiles);
    ProfileCommandStart command(L"-keep");
    const std::wstring executable = command.Executable();
    command.SetProfiles(row.profiles);
    EXPECT_EQ(command.Arguments(), row.arguments);
    EXPECT_EQ(command.Executable(), executable);
    EXPECT_TRUE(command.ErrorInfo().empty());
  }
}

TEST(ProfileCommandStart, OnlyTheLastListCountsAndCopiesCarryIt) {
  ProfileCommandStart command(L"-start CPU -start GPU");
  command.SetProfiles("A B");
  command.SetProfiles("C");
  EXPECT_EQ(command.Arguments(), L"-start C");
  // An empty list leaves the previous arguments standing, so it cannot be used to clear them.
  command.SetProfiles("");
  EXPECT_EQ(command.Arguments(), L"-start C");

  ProfileCommandStart copy(command);
  EXPECT_EQ(copy.Arguments(), L"-start C");
  ProfileCommandStart assigned(L"x");
  assigned = command;
  EXPECT_EQ(assigned.Arguments(), L"-start C");
  ProfileCommandStart moved(std::move(assigned));
  EXPECT_EQ(moved.Arguments(), L"-start C");
  EXPECT_TRUE(assigned.Arguments().empty());
}

TEST(ProfileCommandStart, SetProfilesLeavesTheProcessAndErrorTextAlone) {
  TempDir dir("start");
  ScopedEnv journal("OVK_FAKE_RECORDER_JOURNAL", (dir / "journal").string());
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-start");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  HangingRecorders hanging;

  ProfileCommandStart command(L"-start CPU -start GPU");
  ASSERT_TRUE(command.Invoke(wide(dir.path().string())));
  ASSERT_TRUE(waitForFile(dir / "ready"));
  hanging.add(readPid(dir / "ready"));

  command.SetProfiles("GPU");
  // The running recorder is still the one held, and the kill reaches it.
  EXPECT_TRUE(command.IsRunning());
  command.Abort();
  command.Wait();
  // The pid is dropped only after Wait: once a process has ended and been waited for, its number
  // may pass to another one, which the guard must not kill.
  hanging.forget(readPid(dir / "ready"));
  EXPECT_FALSE(command.IsRunning());
  const std::string error = command.ErrorInfo();
  EXPECT_FALSE(error.empty());
  command.SetProfiles("CPU");
  EXPECT_EQ(command.ErrorInfo(), error);

  // The next launch takes the rebuilt arguments, split as separate options.
  ScopedEnv noHang("OVK_FAKE_RECORDER_HANG", "none");
  ASSERT_TRUE(command.Invoke(wide(dir.path().string())));
  command.Wait();
  const auto runs = readJournal(dir / "journal");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-start", "CPU", "-start", "GPU"}));
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-start", "CPU"}));
}

} // namespace
