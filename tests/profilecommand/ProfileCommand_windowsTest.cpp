// The Windows side of launching the recorder: handles the host made
// inheritable stay out of it.
#include "CommandFixture.h"

#include <windows.h>

#include <cstdint>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;

TEST_F(ProfileCommandTest, HostHandlesDoNotLeakIntoTheRecorder) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ScopedEnv probe("OVK_FAKE_RECORDER_HANDLE",
                  std::to_string(reinterpret_cast<std::uintptr_t>(event)));
  ScopedEnv handles("OVK_FAKE_RECORDER_FDS", (dir / "handles").string());
  ProfileCommand command(L"-cancel");
  ASSERT_TRUE(command.Invoke(dir.path().wstring()));
  command.Wait();
  CloseHandle(event);
  EXPECT_EQ(readFile(dir / "handles"), "closed");
}

} // namespace
