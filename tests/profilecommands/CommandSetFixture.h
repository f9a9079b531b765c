// What the command-set tests share: the recorder's path, and a fixture that
// hands each test an empty process-wide set and a journal of its own.
#pragma once

#include "PlatformExpectations.h"
#include "TestSupport.h"
#include "WidePath.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace ovk::test {

using ovk::test::wide;

inline long readPid(const fs::path& file) {
  return std::atol(readFile(file).c_str());
}

/// Kills, when it goes, the hanging recorders that a failed test left behind,
/// so that no thread of the test stays blocked on them. Declare it after the
/// futures of those threads. Only pids of children that nobody has waited for
/// are handed to it, so the pid still names them.
class HangingRecorders {
public:
  void add(long pid) {
    if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end())
      pids_.push_back(pid);
  }
  void forget(long pid) { pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end()); }
  ~HangingRecorders() {
    if (pids_.empty())
      return;
    // Recorders launched after this point must not hang again.
    setEnv("OVK_FAKE_RECORDER_HANG", nullptr);
    for (long pid : pids_)
      killProcess(pid);
  }

private:
  std::vector<long> pids_;
};

/// Each test is its own process under CTest; for runs of the whole program,
/// SetUp moves everything out of the process-wide set as well, which leaves
/// it as a fresh one (bar the skip flag, reset here).
class CommandSetTest : public ::testing::Test {
protected:
  void SetUp() override { reset(); }
  void reset() {
    OVK::ProfileCommands discarded(std::move(set));
    set.SkipProfiling(false);
  }
  std::vector<RecorderRun> runs() { return readJournal(dir / "journal"); }
  std::wstring folder() const { return wide(dir.path().string()); }
  /// `name` in the test's folder, joined as the library joins it.
  std::wstring inFolder(const std::wstring& name) const {
    return folder() + platform().pathSeparator + name;
  }

  OVK::ProfileCommands& set = OVK::ProfileCommands::getProfileCommands();
  TempDir dir{"set"};
  ScopedEnv journal{"OVK_FAKE_RECORDER_JOURNAL", (dir / "journal").string()};
};

} // namespace ovk::test
