#include "symbols/HelperProgram.h"

#include "ProgramRun.h"
#include "TestSupport.h"

#include "io/UniqueFd.h"
#include "process/ProcessHandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ovk::test::readFile;

const std::string kDriver = OVK_SYMBOLS_DRIVER;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The callers read the helper's output from the stdout file and its
// complaints from a log that several helpers add to; they tell a failure
// by the outcome, and a helper left running or unreaped would outlive the
// stop that ran it.
TEST(HelperProgram, TheOutcomeSaysHowTheHelperEndedAndNothingIsLeftRunning) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    bool started;
    std::optional<int> exitCode;
    bool interrupted;
    std::string error;
    std::string output;
    std::string log;
    // Where stdout and stderr go, when not into the test's own files.
    std::string outPath = "";
    std::string logPath = "";
  };
  const auto seconds20 = std::chrono::milliseconds(20000);
  const std::vector<Case> cases{
      {"done",
       {"/bin/sh", "-c", "printf listed; printf said >&2"},
       seconds20,
       true,
       0,
       false,
       "",
       "listed",
       "before\nsaid"},
      {"its own failure",
       {"/bin/sh", "-c", "exit 3"},
       seconds20,
       true,
       3,
       false,
       "",
       "",
       "before\n"},
      {"ended by a signal",
       {"/bin/sh", "-c", "kill -TERM $$"},
       seconds20,
       true,
       std::nullopt,
       false,
       "/bin/sh was ended by signal 15",
       "",
       "before\n"},
      {"past its deadline",
       {"/bin/sleep", "600"},
       std::chrono::milliseconds(300),
       true,
       std::nullopt,
       true,
       "/bin/sleep did not finish in time",
       "",
       "before\n"},
      {"not there",
       {"/nonexistent/helper"},
       seconds20,
       false,
       std::nullopt,
       false,
       "cannot run /nonexistent/helper: /nonexistent: No such file or directory",
       "",
       "before\n"},
      {"its output cannot be opened",
       {"/bin/true"},
       seconds20,
       false,
       std::nullopt,
       false,
       "cannot open /nonexistent/out: No such file or directory",
       "",
       "",
       "/nonexistent/out"},
      {"its log cannot be opened",
       {"/bin/true"},
       seconds20,
       false,
       std::nullopt,
       false,
       "cannot open /: Is a directory",
       "",
       "",
       "",
       "/"},
  };
  ovk::test::TempDir dir("helper");
  for (const auto& c : cases) {
    const fs::path out = c.outPath.empty() ? dir / "out" : fs::path(c.outPath);
    const fs::path log = c.logPath.empty() ? dir / "log" : fs::path(c.logPath);
    if (c.outPath.empty())
      writeFile(out, "what an earlier helper listed, longer\n");
    if (c.logPath.empty())
      writeFile(log, "before\n");
    const auto started = Clock::now();
    const auto outcome = ovk::symbols::runHelper(c.argv, out, log, started + c.limit);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(outcome.started, c.started) << c.name;
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(outcome.interrupted, c.interrupted) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.started) {
      EXPECT_EQ(readFile(out), c.output) << c.name;
      EXPECT_EQ(readFile(log), c.log) << c.name;
    }
    EXPECT_EQ(ovk::test::childProcesses(), std::vector<long>{}) << c.name << ": left unreaped";
  }
}

// A stop that the library's cancel sequence kills must leave no perf or tar
// of its behind: the helper ends with the process that runs it.
TEST(HelperProgram, TheHelperEndsWithTheProcessThatRunsIt) {
  ovk::test::TempDir dir("helper-parent");
  const fs::path said = dir / "said";
  ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
  // Open before the helper, so that its open for writing does not wait; a
  // FIFO that never had a writer reads as empty, not as ended.
  const ovk::io::UniqueFd reader(::open(said.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ovk::test::ProgramRun driver({kDriver, "helper", said.string(), (dir / "log").string(), "600000",
                                "/bin/sh", "-c", "echo $$; exec sleep 600"});
  ASSERT_TRUE(driver.started());

  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd wait{reader.get(), POLLIN, 0};
    if (::poll(&wait, 1, 1000) < 0 && errno != EINTR)
      break;
    char buffer[64];
    const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
    if (got == 0)
      break;
    if (got > 0)
      text.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_NE(text.find('\n'), std::string::npos) << "the helper did not start: " << text;
  const auto helper = ovk::process::ProcessHandle::open(std::stoll(text));
  ASSERT_TRUE(helper.isOpen());
  ASSERT_FALSE(helper.hasExited());

  driver.kill();
  driver.finish();
  const bool ended = helper.waitForExit(Clock::now() + std::chrono::seconds(20));
  if (!ended)
    helper.kill();
  EXPECT_TRUE(ended) << "the helper outlived the process that ran it";
}

} // namespace
