// A copy of what a held child has open is the child's own open file: what
// goes into the pipe the child holds comes out through the copy.
#include "process/ProcessHandleDescriptors.h"
#include "process/RunOutcome.h"
#include "process/Spawn.h"

#include "io/DescriptorIo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

TEST(ProcessHandleDescriptors, ACopyOfTheChildsPipeEndReadsWhatTheParentWrites) {
  ovk::io::UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(ovk::io::makePipe(readEnd, writeEnd));
  ovk::process::SpawnOptions options;
  options.program = "/bin/sleep";
  options.argv = {"/bin/sleep", "60"};
  options.input = ovk::process::StreamTarget::descriptor(readEnd.get());
  ovk::process::SpawnedProcess child;
  ASSERT_EQ(ovk::process::spawn(options, child), 0);
  // From here on the child's standard input is the only read end there is.
  readEnd.reset();

  ovk::io::UniqueFd copy = ovk::process::copyDescriptor(child.handle, 0);
  ASSERT_TRUE(copy) << std::strerror(errno);
  EXPECT_NE(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0) << "a later child would inherit it";
  ASSERT_TRUE(ovk::io::writeAll(writeEnd.get(), "through the child"));
  char buffer[32] = {};
  EXPECT_EQ(::read(copy.get(), buffer, sizeof buffer), 17);
  EXPECT_STREQ(buffer, "through the child");

  errno = 0;
  EXPECT_FALSE(ovk::process::copyDescriptor(child.handle, 200));
  EXPECT_EQ(errno, EBADF) << "a number the child does not hold";
  child.handle.kill();
  ovk::process::waitUntilDone(child.handle, Clock::now() + std::chrono::seconds(60));
  errno = 0;
  EXPECT_FALSE(ovk::process::copyDescriptor(child.handle, 0));
  EXPECT_EQ(errno, ESRCH) << "reaped: the handle names no process";
  child.handle.close();
  EXPECT_FALSE(ovk::process::copyDescriptor(child.handle, 0));
  EXPECT_EQ(errno, EBADF);
}

} // namespace
