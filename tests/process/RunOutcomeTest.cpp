// A child held by its handle: signalled by the handle and never by a reused
// pid, and run to its end or its deadline into the one outcome shape.
#include "process/RunOutcome.h"
#include "process/Spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

using Clock = std::chrono::steady_clock;
using ovk::process::RunOutcome;
using ovk::process::SpawnedProcess;

// Starts argv[0] with an empty standard input, so the child cannot wait on the test's own. A
// failed spawn is recorded without stopping the test, and the caller still gets the child object
// back.
SpawnedProcess start(const std::vector<std::string>& argv) {
  ovk::process::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  options.input = ovk::process::StreamTarget::nullDevice();
  SpawnedProcess child;
  EXPECT_EQ(ovk::process::spawn(options, child), 0) << argv[0];
  return child;
}

TEST(RunOutcome, TellsAnExitAnEndAtTheDeadlineAndAChildThatNeverRan) {
  struct Case {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    std::optional<int> exitCode;
    int signal;
    // Tells a child ended by the wait from one that died of a signal by itself: the SIGTERM row
    // has a signal but stays false here.
    bool interrupted;
    const char* reads;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, std::chrono::seconds(60), 0, 0, false, "exit status 0"},
      {{"/bin/sh", "-c", "exit 3"}, std::chrono::seconds(60), 3, 0, false, "exit status 3"},
      {{"/bin/sh", "-c", "kill -TERM $$"},
       std::chrono::seconds(60),
       std::nullopt,
       SIGTERM,
       false,
       "killed by signal 15 (SIGTERM)"},
      {{"/bin/sleep", "60"},
       std::chrono::milliseconds(100),
       std::nullopt,
       SIGKILL,
       true,
       "ended at its deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    SpawnedProcess child = start(c.argv);
    // The limit runs from after the spawn. Only the 100 ms row is meant to reach it; the 60
    // seconds of the others merely bound a hang.
    const RunOutcome outcome = ovk::process::waitUntilDone(child.handle, Clock::now() + c.limit);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.interrupted, c.interrupted);
    // An empty exitCode does not equal 0, so a signalled child fails this just as exit status 3
    // does.
    EXPECT_EQ(outcome.succeeded(), c.exitCode == 0 && !c.interrupted);
    EXPECT_EQ(outcome.describe(), c.reads);
    // Reaped: the handle finds nothing left to collect.
    EXPECT_EQ(child.handle.tryReap(), std::optional<int>(-1));
  }
  // An empty handle has no child to wait for, yet the outcome must still have words to describe
  // it.
  const RunOutcome none = ovk::process::waitUntilDone(ovk::process::ProcessHandle(), Clock::now());
  EXPECT_FALSE(none.started);
  EXPECT_FALSE(none.succeeded());
  EXPECT_FALSE(none.describe().empty());
}

TEST(ProcessHandleSignal, ReachesTheChildAndNothingOnceItIsReaped) {
  SpawnedProcess child = start({"/bin/sleep", "60"});
  // Sent before the wait begins, so the child ends by SIGTERM well within the deadline and the
  // outcome is not marked interrupted.
  ASSERT_TRUE(child.handle.signal(SIGTERM));
  const RunOutcome outcome =
      ovk::process::waitUntilDone(child.handle, Clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_FALSE(outcome.interrupted);
  // The pid may name another process by now; the handle names none.
  errno = 0;
  EXPECT_FALSE(child.handle.signal(SIGTERM));
  EXPECT_EQ(errno, ESRCH);

  // Closing changes the error: a reaped handle that is still open gives ESRCH, a closed one EBADF.
  child.handle.close();
  EXPECT_FALSE(child.handle.signal(SIGTERM));
  EXPECT_EQ(errno, EBADF);
}

} // namespace
