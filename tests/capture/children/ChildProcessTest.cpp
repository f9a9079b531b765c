/*
 * Runs a helper program as a real child to check how children are started, read, stopped and
 * reaped. runCaptured covers a child's whole life in one call, with a cancel descriptor and a time
 * limit, while ChildProcess gives the same steps one by one. The helper's first argument picks its
 * behaviour. In the "stubborn" mode it makes a file once it ignores SIGTERM, and a test that
 * expects SIGKILL waits for that file first, since an earlier SIGTERM could simply end the child.
 */
#include "children/ChildProcess.h"
#include "io/UniqueFd.h"
#include "process/ProgramLookup.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ovk::capture;
using ovk::test::TempDir;
using ovk::test::waitForFile;

namespace {

const std::string kHelper = OVK_CAPTURE_CHILD_HELPER;

// Signal 0 delivers nothing and only asks whether the pid exists. A killed but unreaped child
// still counts as existing, so false here shows that it was reaped too.
bool alive(pid_t pid) {
  // A reaped child's pid is gone from /proc (a reuse within the test is not
  // a concern here: the check follows the reap at once).
  return ::kill(pid, 0) == 0;
}

} // namespace

TEST(ChildProcess, CapturesOutputErrorOutputAndStatus) {
  // The -1 stands for no cancel descriptor, so only the child's own end or the time limit can
  // finish the run.
  const auto run =
      runCaptured({kHelper, "print", "out\n", "err\n", "3"}, -1, std::chrono::seconds(30));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.output, "out\n");
  EXPECT_EQ(run.errorOutput, "err\n");
  EXPECT_FALSE(run.interrupted);
  EXPECT_EQ(run.describe(), "exit status 3");
  // W_EXITCODE(3, 0) builds the raw wait status 3 << 8, which is 768, so the text must come from
  // the decoded code and not from the raw number.
  EXPECT_EQ(ovk::process::describeWaitStatus(W_EXITCODE(3, 0)), "exit status 3");
}

TEST(ChildProcess, BothPipesAreDrainedSoALongReportNeverStalls) {
  // Four million bytes on each stream are far more than a pipe holds. A parent that read one pipe
  // to its end first would leave the child blocked on the other, and the time limit would end the
  // run.
  const auto run = runCaptured({kHelper, "flood", "4000000"}, -1, std::chrono::seconds(60));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_GE(run.output.size(), 4000000u);
  EXPECT_EQ(run.output.size(), run.errorOutput.size());
}

TEST(ChildProcess, ACancelOrTheTimeLimitEndsTheChild) {
  TempDir dir("child");
  ovk::io::UniqueFd cancelRead, cancelWrite;
  ASSERT_TRUE(ovk::io::makePipe(cancelRead, cancelWrite));
  const auto begun = std::chrono::steady_clock::now();
  // The cancel comes once the child ignores SIGTERM, so that its end takes
  // the SIGKILL after the grace.
  std::thread canceller([&] {
    if (waitForFile(dir / "ready")) {
      EXPECT_EQ(::write(cancelWrite.get(), "x", 1), 1);
    }
  });
  const auto cancelled = runCaptured({kHelper, "stubborn", (dir / "ready").string()},
                                     cancelRead.get(), std::chrono::seconds(60));
  // Joined before the checks: destroying a thread that is still joinable ends the whole program.
  canceller.join();
  EXPECT_TRUE(cancelled.interrupted);
  EXPECT_EQ(cancelled.signal, SIGKILL);

  const auto limited = runCaptured({kHelper, "stubborn", (dir / "ready2").string()}, -1,
                                   std::chrono::milliseconds(300));
  EXPECT_TRUE(limited.interrupted);
  // Nothing waits for "ready2" here, so the limit may strike before SIGTERM is ignored; either
  // signal may therefore be the one that ended the child.
  EXPECT_NE(limited.signal, 0);
  // Half of the first run's 60 second limit, so a cancel that went unnoticed fails here even
  // though the limit would also set interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
}

TEST(ChildProcess, TerminateEscalatesAndNoChildOutlivesItsObject) {
  TempDir dir("child");
  std::string error;
  // Kept outside the blocks because it is needed after the child's object is gone.
  pid_t pid = -1;
  {
    auto child = ChildProcess::start({kHelper, "stubborn", (dir / "ready").string()},
                                     ChildProcess::Streams::Inherit, error);
    ASSERT_TRUE(child) << error;
    pid = child->pid();
    ASSERT_TRUE(waitForFile(dir / "ready"));
    EXPECT_FALSE(child->tryReap());
    const int status = child->terminate(std::chrono::milliseconds(200));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << ovk::process::describeWaitStatus(status);
    // A reaped pid can be given to another process, so a signal sent by number now could hit a
    // stranger.
    child->sendSignal(SIGKILL); // after the reap: nothing, and no error
  }
  EXPECT_FALSE(alive(pid));

  {
    auto child = ChildProcess::start({kHelper, "stubborn", (dir / "ready2").string()},
                                     ChildProcess::Streams::Inherit, error);
    ASSERT_TRUE(child) << error;
    pid = child->pid();
    ASSERT_TRUE(waitForFile(dir / "ready2"));
  }
  EXPECT_FALSE(alive(pid)) << "the destructor kills and reaps";
}

TEST(ChildProcess, MissingProgramsAreFoundMissingBeforeAnythingStarts) {
  std::string error;
  EXPECT_FALSE(ChildProcess::start({"ovk-no-such-program"}, ChildProcess::Streams::Capture, error));
  EXPECT_NE(error.find("no such program"), std::string::npos) << error;
  EXPECT_FALSE(runCaptured({"/nonexistent/perf"}, -1, std::chrono::seconds(1)).started);
  EXPECT_TRUE(ovk::process::findProgramOnPath("sh"));
  // A path is given back unchanged when it names an executable file. The folder below shows that
  // the execute bit alone is not enough, since folders carry it as well.
  EXPECT_EQ(ovk::process::findProgramOnPath(kHelper), kHelper);
  EXPECT_FALSE(ovk::process::findProgramOnPath("/etc/passwd")) << "not executable";
  EXPECT_FALSE(ovk::process::findProgramOnPath("/tmp")) << "a folder";
}
