// Where root looks for the programs it runs, against another user of the
// machine who placed programs of their own where root might look.
#include "HostileUser.h"
#include "TestSupport.h"
#include "process/ProgramLookup.h"
#include "process/TrustedSearchPath.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// As root, with PATH naming the current folder (an empty entry, ".") and a
// folder of another user's, each holding a "7za": the archiver found is the
// system's, never one of theirs; and a recorder in a folder another user may
// write is not run at all.
TEST(TrustedSearchPath, RootNeverFindsAProgramAnotherUserPlaced) {
  OVK_MAKE_HOSTILE_USER(user);
  if (!fs::exists("/usr/bin/7za"))
    GTEST_SKIP() << "the system's 7za (p7zip-full) is not installed";
  ovk::test::TempDir dir("lookup");
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path theirs = user.makeFolder(dir.path(), "theirs");
  for (const auto& folder : {theirs, dir.path()}) {
    std::ofstream(folder / "7za") << "#!/bin/sh\ntouch /tmp/ovk-owned\n";
    fs::permissions(folder / "7za", fs::perms(0755));
  }
  ASSERT_EQ(::chown(theirs.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(fs::status(theirs).permissions() & fs::perms::others_write, fs::perms::none);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string& path :
       std::vector<std::string>{":/usr/bin", ".:/usr/bin", theirs.string() + ":/usr/bin",
                                "/usr/bin:" + theirs.string()}) {
    ovk::test::ScopedEnv searchPath("PATH", path);
    EXPECT_EQ(ovk::process::resolveLaunchProgram(L"7za.exe"),
              std::optional<std::wstring>(L"/usr/bin/7za"))
        << path;
  }
  // The same names for a normal user: its lookup is its own business.
  {
    ovk::test::ScopedEnv searchPath("PATH", ":/usr/bin");
    const uid_t root = ::geteuid();
    ASSERT_EQ(::seteuid(user.uid), 0);
    const auto found = ovk::process::resolveLaunchProgram(L"7za.exe");
    ASSERT_EQ(::seteuid(root), 0);
    EXPECT_EQ(found, std::optional<std::wstring>(L"./7za"));
  }
  fs::current_path(before);

  // A recorder beside a host whose folder another user may write.
  const fs::path open = dir / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  fs::copy_file("/usr/bin/7za", open / "wpr.exe");
  EXPECT_EQ(ovk::process::resolveLaunchProgram((open / "wpr.exe").wstring()), std::nullopt);
  fs::permissions(open, fs::perms(0755));
  EXPECT_EQ(ovk::process::resolveLaunchProgram((open / "wpr.exe").wstring()),
            std::optional<std::wstring>((open / "wpr.exe").wstring()));
  ASSERT_EQ(::chown((open / "wpr.exe").c_str(), user.uid, user.gid), 0);
  EXPECT_EQ(ovk::process::resolveLaunchProgram((open / "wpr.exe").wstring()), std::nullopt);
}

} // namespace
