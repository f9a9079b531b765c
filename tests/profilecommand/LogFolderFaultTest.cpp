// The log folder misbehaves between calls: it turns read-only, it vanishes,
// its file system fills up. Invoke never throws, returns what the log and the
// launch allow, and what recorder.log already held stays.
#include "FaultSupport.h"
#include "PrivateTmpfs.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;

class LogFolderFault : public ::testing::Test {
protected:
  TempDir scratch{"logfault"};
  ScopedEnv journal{"OVK_FAKE_RECORDER_JOURNAL", (scratch / "journal").string()};
  ScopedEnv hang{"OVK_FAKE_RECORDER_HANG", "-stop"};
  ScopedEnv ready{"OVK_FAKE_RECORDER_READY", (scratch / "ready").string()};

  std::size_t runs() { return readJournal(scratch / "journal").size(); }

  // A stop command whose recorder runs until killed, launched in `folder`.
  void launchHangingStop(ProfileCommand& stop, const fs::path& folder) {
    ASSERT_TRUE(stop.Invoke(folder.wstring()));
    ASSERT_TRUE(waitForFile(scratch / "ready"));
  }

  // A failed Invoke keeps the earlier process: it still runs, and Abort and
  // Wait still reach it.
  void expectEarlierProcessKept(ProfileCommand& stop) {
    EXPECT_TRUE(stop.ErrorInfo().empty());
    EXPECT_TRUE(stop.IsRunning());
    stop.Abort();
    EXPECT_TRUE(waitReturnsWithin(stop, std::chrono::seconds(30)));
    EXPECT_FALSE(stop.IsRunning());
  }
};

TEST_F(LogFolderFault, ReadOnlyFolderLaunchesNothingAndKeepsTheLog) {
  PrivateTmpfs tmpfs("size=1m");
  const bool root = ::geteuid() == 0;
  if (!tmpfs.mounted() && root)
    GTEST_SKIP() << "no read-only file system for root: " << tmpfs.whyNot();
  // Without a mount, permission bits do the job for anyone but root.
  const fs::path folder = tmpfs.mounted() ? tmpfs.path() : scratch.path() / "out";
  fs::create_directories(folder);
  const auto setReadOnly = [&](bool readOnly) {
    if (tmpfs.mounted())
      return tmpfs.setReadOnly(readOnly);
    return ::chmod(folder.c_str(), readOnly ? 0555 : 0755) == 0;
  };

  ProfileCommand stop(L"-stop");
  launchHangingStop(stop, folder);
  const std::string before = readFile(folder / "recorder.log");
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(setReadOnly(true));
  bool launched = true;
  EXPECT_NO_THROW(launched = stop.Invoke(folder.wstring()));
  EXPECT_FALSE(launched);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(readFile(folder / "recorder.log"), before);
  expectEarlierProcessKept(stop);

  // Writable again, the next entry goes after the earlier ones.
  ASSERT_TRUE(setReadOnly(false));
  ProfileCommand cancel(L"-cancel");
  ASSERT_TRUE(cancel.Invoke(folder.wstring()));
  cancel.Wait();
  const std::string after = readFile(folder / "recorder.log");
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_GT(after.size(), before.size());
}

TEST_F(LogFolderFault, VanishedFolderLaunchesNothingAndIsNotRecreated) {
  const fs::path folder = scratch / "out";
  fs::create_directories(folder);
  ProfileCommand stop(L"-stop");
  launchHangingStop(stop, folder);

  fs::remove_all(folder);
  bool launched = true;
  EXPECT_NO_THROW(launched = stop.Invoke(folder.wstring()));
  EXPECT_FALSE(launched);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(runs(), 1u);
  expectEarlierProcessKept(stop);

  // Back again, it gets a new log.
  fs::create_directories(folder);
  ProfileCommand cancel(L"-cancel");
  ASSERT_TRUE(cancel.Invoke(folder.wstring()));
  cancel.Wait();
  EXPECT_EQ(readFile(folder / "recorder.log"), logEntry(recorderPath() + " -cancel"));
}

// Fills the file system, then invokes a stop command whose folder and report
// path lie on it. A failed write to the log is not examined: the recorder
// still starts, and the entries already in the log stay as they were.
TEST_F(LogFolderFault, FullFileSystemStillLaunchesAndKeepsEarlierEntries) {
  PrivateTmpfs tmpfs("size=256k");
  if (!tmpfs.mounted())
    GTEST_SKIP() << "no small file system to fill: " << tmpfs.whyNot();
  const std::string pageOfEntries = [] {
    // Earlier runs' entries, exactly one page, so that the next byte needs a
    // page the file system no longer has.
    std::string entries;
    while (entries.size() < 4096)
      entries += "\n/opt/agent/wpr.exe -cancel";
    return entries.substr(0, 4096);
  }();
  const struct {
    const char* name;
    std::string earlierLog; // empty: no log file yet
  } rows[] = {{"with earlier entries", pageOfEntries}, {"without a log", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = tmpfs / row.name;
    fs::create_directories(folder);
    if (!row.earlierLog.empty())
      std::ofstream(folder / "recorder.log", std::ios::binary) << row.earlierLog;
    {
      std::ofstream filler(folder / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size()))
        filler.flush();
    }
    ASSERT_FALSE(std::ofstream(folder / "probe", std::ios::binary) << "x" << std::flush)
        << "the file system did not fill up";

    ScopedEnv noHang("OVK_FAKE_RECORDER_HANG", "none");
    const std::size_t before = runs();
    ProfileCommand stop(L"-stop \"" + (folder / "Report.etl").wstring() + L"\"");
    bool launched = false;
    EXPECT_NO_THROW(launched = stop.Invoke(folder.wstring()));
    EXPECT_TRUE(launched);
    EXPECT_TRUE(waitReturnsWithin(stop, std::chrono::seconds(30)));
    EXPECT_EQ(runs(), before + 1);
    EXPECT_EQ(readFile(folder / "recorder.log"), row.earlierLog);
    fs::remove_all(folder);
  }
}

} // namespace
