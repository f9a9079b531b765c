// The POSIX side of launching the recorder: the program lookup's fallback
// for names ending in ".exe", and descriptors the host left inheritable.
#include "CommandFixture.h"
#include "io/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;

TEST_F(ProfileCommandTest, ExeSuffixFallsBackToTheNameWithout) {
  fs::copy_file(recorderPath(), dir / "rec");
  ProfileCommand command(L"");
  command.CustomizeFrom((dir / "rec.exe").string() + " -start CPU");
  ASSERT_TRUE(command.Invoke(dir.path().wstring()));
  command.Wait();
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"-start", "CPU"}));
  // The log keeps the name as the command holds it.
  EXPECT_EQ(readFile(dir / "recorder.log"), logEntry((dir / "rec.exe").string() + " -start CPU"));
}

TEST_F(ProfileCommandTest, HostDescriptorsDoNotLeakIntoTheRecorder) {
  // Deliberately without O_CLOEXEC.
  const ovk::io::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  ScopedEnv fds("OVK_FAKE_RECORDER_FDS", (dir / "fds").string());
  ProfileCommand command(L"-cancel");
  ASSERT_TRUE(command.Invoke(dir.path().wstring()));
  command.Wait();
  EXPECT_EQ(readFile(dir / "fds"), "0\n1\n2\n");
}

} // namespace
