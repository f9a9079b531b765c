/*
 * Prepares and cleans up around each test that runs the real recorder. SetUp decides whether the
 * test can run at all, clears a leftover recording and makes the work folder; TearDown fails the
 * test if a perf is still alive, then ends it.
 */
#include "RecorderFixture.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace ovk::recorder::test {

namespace fs = std::filesystem;

RunResult runRecorder(const std::string& program, std::vector<std::string> arguments,
                      const EnvironmentChanges& env) {
  arguments.insert(arguments.begin(), program);
  return run(arguments, env);
}

void RecorderFixture::SetUp() {
  if (const auto why = whyPerfCannotRecord())
    GTEST_SKIP() << "perf cannot record here: " << *why;
  const auto status = runRecorder(program_, {"-status"});
  if (status.code == 0)
    GTEST_SKIP() << "a recording of someone else is in progress on this machine:\n" << status.out;
  // A recording left in this state is cancelled, and the test goes on instead of skipping.
  if (status.code == 7)
    runRecorder(program_, {"-cancel"});
  work_ = fs::temp_directory_path() / (workName_ + std::to_string(::getpid()));
  fs::remove_all(work_);
  fs::create_directories(work_);
}

void RecorderFixture::TearDown() {
  // Any perf still here was left running by the recorder: a fault of the
  // test's subject, not of the test.
  const auto left = liveRecorderPerfs();
  EXPECT_TRUE(left.empty()) << left.size() << " perf process(es) outlived the test, pid "
                            << (left.empty() ? 0 : left[0]);
  // The recorder gets the first chance to clean up; the list is then read afresh, so only what
  // survived is killed.
  if (!left.empty()) {
    runRecorder(program_, {"-cancel"});
    for (const pid_t pid : liveRecorderPerfs())
      ::kill(pid, SIGKILL);
  }
  reapExitedChildren();
  // TearDown also runs after a skip in SetUp; with an error code, a failed removal does not throw.
  std::error_code ec;
  fs::remove_all(work_, ec);
}

pid_t namedBurner(const char* name, std::chrono::milliseconds duration) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    burnCpu(duration);
    ::_exit(0);
  }
  // Only the parent gets here. The caller has to reap the child.
  return pid;
}

} // namespace ovk::recorder::test
