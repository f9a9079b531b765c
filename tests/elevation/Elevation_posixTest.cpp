#include "TestSupport.h"

#include <OvkPlatform/Elevation.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ovk::test::ScopedEnv;
using ovk::test::TempDir;

// Neither a zombie nor a running child: the relaunched program is nobody's
// child here, and the process in between has been reaped.
bool hasNoChildren() {
  // waitpid gives 0 while a child runs and a pid for a zombie, so -1 with ECHILD is the answer
  // that means there is none.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The stand-in removes its release file on its way out.
bool waitUntilGone(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each argument ends in a zero byte, so empty ones survive: a, 0, 0, b, 0 gives "a", "", "b". Text
// after the last zero is dropped.
std::vector<std::string> splitRecord(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

TEST(Elevation, AdminCheckFollowsTheEffectiveUser) {
  EXPECT_EQ(OVK::OS::isRunningAsAdmin(), ::geteuid() == 0);
  if (::geteuid() != 0)
    GTEST_SKIP() << "the unprivileged side needs root to drop its rights";
  // seteuid affects the whole process, so a forked child gives up the rights and later tests keep
  // theirs. Its exit code tells the cases apart: 0 as wanted, 1 still admin, 2 seteuid failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::seteuid(65534) != 0)
      ::_exit(2);
    ::_exit(OVK::OS::isRunningAsAdmin() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct LaunchRow {
  std::vector<const char*> argv;
  std::vector<std::string> arguments; // what the relaunched program must get
};

TEST(Elevation, PkexecReceivesHostExecutableEachArgumentAndStart) {
  TempDir dir("pkexec");
  fs::create_directories(dir / "bin");
  fs::create_symlink(OVK_FAKE_PKEXEC, dir / "bin" / "pkexec");
  ScopedEnv path("PATH", (dir / "bin").string());
  const std::string host = fs::read_symlink("/proc/self/exe").string();

  // Each argument must arrive byte for byte, with no quoting added, and --user=root must stay
  // behind the host path, where pkexec does not take it for its own option. The non-ASCII literal
  // is split because a d right after \xB3 would be read as part of the escape.
  const LaunchRow rows[] = {
      {{"agent"}, {"/Start"}},
      {{"agent", "-a", "b"}, {"-a", "b", "/Start"}},
      {{"agent", "", "C:\\My Folder", "say \"hi\"", "x\" --user root \"y", "a b\\", "tab\there",
        "\xC5\x81\xC3\xB3"
        "d\xC5\xBA",
        "--user=root"},
       {"", "C:\\My Folder", "say \"hi\"", "x\" --user root \"y", "a b\\", "tab\there",
        "\xC5\x81\xC3\xB3"
        "d\xC5\xBA",
        "--user=root", "/Start"}},
  };
  int n = 0;
  for (const LaunchRow& row : rows) {
    SCOPED_TRACE(++n);
    const fs::path record = dir / ("record" + std::to_string(n));
    const fs::path release = dir / ("release" + std::to_string(n));
    ScopedEnv recordEnv("OVK_FAKE_PKEXEC_RECORD", record.string());
    ScopedEnv holdEnv("OVK_FAKE_PKEXEC_HOLD", release.string());

    ASSERT_TRUE(OVK::OS::LaunchElevatedAgentProcessAndStart(static_cast<int>(row.argv.size()),
                                                            row.argv.data()));
    // Returned while the stand-in still holds on: not waited for, and not a
    // child of this process at all.
    EXPECT_TRUE(hasNoChildren());
    ASSERT_TRUE(ovk::test::waitForFile(record));
    std::ofstream(release).put('\n');
    EXPECT_TRUE(waitUntilGone(release)) << "the stand-in did not take its release";

    std::vector<std::string> expected{(dir / "bin" / "pkexec").string(), host};
    expected.insert(expected.end(), row.arguments.begin(), row.arguments.end());
    EXPECT_EQ(splitRecord(ovk::test::readFile(record)), expected);
  }
}

TEST(Elevation, FalseWhenPkexecCannotBeStarted) {
  const char* const argv[] = {"agent", "-a"};
  {
    SCOPED_TRACE("no pkexec on PATH");
    TempDir empty("nopkexec");
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_FALSE(OVK::OS::LaunchElevatedAgentProcessAndStart(2, argv));
    EXPECT_TRUE(hasNoChildren());
  }
  {
    // Found and marked executable, but the system cannot execute it: the
    // failure of exec in the detached child must come back as false.
    SCOPED_TRACE("pkexec that is no program");
    TempDir dir("badpkexec");
    // These 15 bytes start with neither an ELF header nor #!, so exec fails with ENOEXEC. execvp
    // would answer that by handing the file to the shell, which would hide the failure.
    std::ofstream(dir / "pkexec", std::ios::binary) << std::string("\x01\x02not a program", 15);
    fs::permissions(dir / "pkexec",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ScopedEnv path("PATH", dir.path().string());
    EXPECT_FALSE(OVK::OS::LaunchElevatedAgentProcessAndStart(2, argv));
    EXPECT_TRUE(hasNoChildren());
  }
}

} // namespace
