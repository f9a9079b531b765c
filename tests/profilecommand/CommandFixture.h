// What the recorder command tests share: a fresh folder and a journal of the
// fake recorder's runs for each test.
#pragma once

#include "PlatformExpectations.h"
#include "TestSupport.h"
#include "WidePath.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

namespace ovk::test {

using ovk::test::wide;

// Every test gets its own journal; runs of the fake recorder append to it.
class ProfileCommandTest : public ::testing::Test {
protected:
  TempDir dir{"cmd"};
  ScopedEnv journal{"OVK_FAKE_RECORDER_JOURNAL", (dir / "journal").string()};
  std::vector<RecorderRun> runs() { return readJournal(dir / "journal"); }
};

} // namespace ovk::test
