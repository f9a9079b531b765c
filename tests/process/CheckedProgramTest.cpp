// What root runs, against another user of the machine: programs are executed
// from the descriptor that was checked, every folder and link on their way
// root's alone, and a "#!" script through its checked interpreter.
#include "process/CheckedProgram.h"
#include "process/ProgramLookup.h"
#include "process/Spawn.h"

#include "HostileUser.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ovk::test::TempDir;

// 0 with the child's exit status in `status`, or spawn's errno.
int runToEnd(const std::string& program, const std::vector<std::string>& argv, int& status,
             std::string* refusal = nullptr) {
  ovk::process::SpawnOptions options;
  options.program = program;
  options.argv = argv;
  options.input = options.output = ovk::process::StreamTarget::nullDevice();
  ovk::process::SpawnedProcess child;
  const int error = ovk::process::spawn(options, child);
  if (refusal != nullptr)
    *refusal = child.refusal;
  if (error == 0)
    status = child.handle.reap();
  return error;
}

void writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

TEST(CheckedProgram, AnInterpreterLineReadsAsTheKernelReadsIt) {
  struct Case {
    const char* head;
    const char* interpreter;
    std::optional<std::string> argument;
  } const cases[] = {
      {"#!/bin/sh\necho", "/bin/sh", std::nullopt},
      {"#! /usr/bin/env  python3 -u \n", "/usr/bin/env", std::string("python3 -u")},
      {"#!/bin/sh\t\n", "/bin/sh", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto line = ovk::process::parseInterpreterLine(c.head);
    ASSERT_TRUE(line) << c.head;
    EXPECT_EQ(line->interpreter, c.interpreter);
    EXPECT_EQ(line->argument, c.argument) << c.head;
  }
  for (const char* bad : {"#!/bin/sh", "#!   \n", "echo\n", ""})
    EXPECT_FALSE(ovk::process::parseInterpreterLine(bad)) << bad;
}

// A recorder planted beside a tool in a folder the user may write, or in a
// root folder reached through the user's folder or link: neither the lookup
// nor the start runs it as root, whoever calls (the capture's -status, the
// library's launch).
TEST(CheckedProgram, RootNeverRunsAProgramThatAnotherUserCouldHaveChanged) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the check applies to root only";
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("checked");
  const fs::path marker = dir / "ran";
  const fs::path theirs = user.makeFolder(dir.path(), "tool");
  const fs::path rootsOwn = dir / "root-bin";
  fs::create_directory(rootsOwn);
  const std::string script = "#!/bin/sh\ntouch " + marker.string() + "\n";
  writeScript(theirs / "wpr.exe", script);
  writeScript(rootsOwn / "wpr.exe", script);
  ASSERT_EQ(::chown((theirs / "wpr.exe").c_str(), 0, 0), 0);
  // Root's file in the user's folder; the user's link to root's folder.
  fs::create_directory_symlink(rootsOwn, theirs / "link");
  ASSERT_EQ(::lchown((theirs / "link").c_str(), user.uid, user.gid), 0);
  const fs::path open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  writeScript(open / "wpr.exe", script);

  for (const fs::path& planted :
       {theirs / "wpr.exe", theirs / "link" / "wpr.exe", open / "wpr.exe"}) {
    SCOPED_TRACE(planted.string());
    EXPECT_EQ(ovk::process::findProgramOnPath(planted.string()), std::nullopt);
    EXPECT_EQ(ovk::process::resolveLaunchProgram(planted.wstring()), std::nullopt);
    int status = 0;
    std::string refusal;
    EXPECT_EQ(runToEnd(planted.string(), {"wpr.exe", "-status"}, status, &refusal), EACCES);
    EXPECT_NE(refusal.find("may not run as root"), std::string::npos) << refusal;
  }
  EXPECT_FALSE(fs::exists(marker));
  // Root's own folder is fine: the script runs, through its interpreter.
  int status = -1;
  ASSERT_EQ(runToEnd((rootsOwn / "wpr.exe").string(), {"wpr.exe"}, status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(marker));
}

// A script runs as the kernel would run it, with its checked path, and no
// descriptor into it reaches what it runs; an interpreter that is not root's
// alone is refused.
TEST(CheckedProgram, AScriptRunsThroughItsCheckedInterpreterWithNothingOpenIntoIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the check applies to root only";
  TempDir dir("script");
  const fs::path out = dir / "out";
  writeScript(dir / "show", "#!/bin/sh -e\necho \"$0 $1\" > " + out.string() +
                                "\nls -l /proc/self/fd >> " + out.string() + "\n");
  int status = -1;
  ASSERT_EQ(runToEnd((dir / "show").string(), {"show", "one"}, status), 0);
  EXPECT_EQ(status, 0);
  const std::string said = ovk::test::readFile(out);
  EXPECT_EQ(said.rfind((dir / "show").string() + " one\n", 0), 0u) << said;
  EXPECT_EQ(said.find("show\n", said.find('\n') + 1), std::string::npos) << said;

  OVK_MAKE_HOSTILE_USER(user);
  const fs::path theirs = user.makeFolder(dir.path(), "theirs");
  fs::copy_file("/bin/sh", theirs / "sh");
  writeScript(dir / "through-theirs", "#!" + (theirs / "sh").string() + "\ntrue\n");
  std::string refusal;
  EXPECT_EQ(runToEnd((dir / "through-theirs").string(), {"x"}, status, &refusal), EACCES);
  EXPECT_NE(refusal.find(theirs.string()), std::string::npos) << refusal;
}

// A link on root's PATH that the user flips between /usr/bin and a folder of
// theirs: the lookup passes over it, and a start by its path is refused,
// however the flips and the starts interleave.
TEST(CheckedProgram, AFlippedLinkOnRootsPathNeverRunsTheUsersProgram) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the check applies to root only";
  OVK_MAKE_HOSTILE_USER(user);
  TempDir dir("flip");
  const fs::path marker = dir / "ran";
  const fs::path theirs = user.makeFolder(dir.path(), "theirs");
  const fs::path evil = user.makeFolder(theirs, "evil");
  writeScript(evil / "true", "#!/bin/sh\ntouch " + marker.string() + "\n");
  const fs::path link = theirs / "bin";
  const auto pointAt = [&](const fs::path& target) {
    const fs::path next = theirs / "bin.next";
    fs::remove(next);
    fs::create_directory_symlink(target, next);
    fs::rename(next, link);
  };
  pointAt("/usr/bin");
  ovk::test::ScopedEnv searchPath("PATH", link.string() + ":/usr/bin");

  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (bool toEvil = true; !done.load(); toEvil = !toEvil)
      pointAt(toEvil ? evil : fs::path("/usr/bin"));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int looked = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++looked;
    EXPECT_EQ(ovk::process::findProgramOnPath("true"), std::optional<std::string>("/usr/bin/true"));
    int status = 0;
    EXPECT_NE(runToEnd((link / "true").string(), {"true"}, status), 0);
  }
  done = true;
  flipper.join();
  EXPECT_GT(looked, 10);
  EXPECT_FALSE(fs::exists(marker));
}

} // namespace
