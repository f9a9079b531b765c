/*
 * Exercises the process-wide set of start, stop and cancel commands: how each is made on first
 * use, how Initialize fills the report path into the stop command, and what the start, cancel and
 * wait sequences launch, kill and log. Launches go to a fake recorder whose journal gives the
 * arguments and pid of each run, while recorder.log shows the command lines the library wrote.
 * Tests that need a process still running make the recorder hang and wait for its ready file
 * before going on.
 */
#include "CommandSetFixture.h"

#include <future>

namespace {

using OVK::ProfileCommands;
using namespace ovk::test;
using Clock = std::chrono::steady_clock;

// Until the placeholder is replaced the text is 36 characters long: 6 for "-stop ", 18 for the
// quoted placeholder and 12 for " -skipPdbGen".
const std::wstring kStopDefault = L"-stop \"{OutputFileName}\" -skipPdbGen";

std::wstring stopNaming(const std::wstring& report) {
  return L"-stop \"" + report + L"\" -skipPdbGen";
}

// The first calls of this process race here (each test runs in a process of
// its own under CTest).
TEST(ProfileCommandsInstance, RacingFirstCallsGetTheOneFreshSet) {
  // The shared future is a starting gate: the threads block on it until set_value, so that their
  // first calls fall close together.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<ProfileCommands*>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [start] {
      start.wait();
      return &ProfileCommands::getProfileCommands();
    }));
  go.set_value();
  ProfileCommands* first = calls[0].get();
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].get(), first);
  EXPECT_EQ(&ProfileCommands::getProfileCommands(), first);
  EXPECT_FALSE(first->ShouldSkipProfiling());
}

TEST_F(CommandSetTest, CommandsAreMadeOnceWithTheirDefaults) {
  EXPECT_EQ(set.StopCommand()->Arguments(), kStopDefault);
  EXPECT_EQ(set.StopCommand()->Arguments().size(), 36u);
  EXPECT_EQ(set.CancelCommand()->Arguments(), L"-cancel");
  EXPECT_EQ(set.StartCommand()->Arguments(), L"-start CPU -start GPU");
  // The braced list needs one element type, so the start command's pointer is cast to its base;
  // the other two already have that type.
  for (OVK::ProfileCommand* command : {static_cast<OVK::ProfileCommand*>(set.StartCommand()),
                                       set.StopCommand(), set.CancelCommand()})
    EXPECT_EQ(command->Executable(), OVK::OS::getExecutable());

  // An existing command is handed out as the host left it.
  OVK::ProfileCommandStart* start = set.StartCommand();
  start->SetProfiles("CPU");
  EXPECT_EQ(set.StartCommand(), start);
  EXPECT_EQ(set.StartCommand()->Arguments(), L"-start CPU");
  EXPECT_EQ(set.StopCommand(), set.StopCommand());
  EXPECT_EQ(set.CancelCommand(), set.CancelCommand());

  EXPECT_FALSE(set.ShouldSkipProfiling());
  set.SkipProfiling(true);
  EXPECT_TRUE(set.ShouldSkipProfiling());
  set.SkipProfiling(false);
  EXPECT_FALSE(set.ShouldSkipProfiling());
}

TEST_F(CommandSetTest, ReportPathIsTheOutputFolderJoinedWithReportEtl) {
  // Each platform joins with its own separator and keeps one that ends the
  // folder already; on POSIX a backslash is part of the name.
  const struct {
    std::wstring folder, posixReport, windowsReport;
  } rows[] = {
      {L"/x/out", L"/x/out/Report.etl", L"/x/out\\Report.etl"},
      {L"/x/out/", L"/x/out/Report.etl", L"/x/out/Report.etl"},
      {L"/", L"/Report.etl", L"/Report.etl"},
      {L"", L"Report.etl", L"Report.etl"},
      {L"out", L"out/Report.etl", L"out\\Report.etl"},
      {L"/x/out dir", L"/x/out dir/Report.etl", L"/x/out dir\\Report.etl"},
      {L"/x/caf\u00E9 \u8A18", L"/x/caf\u00E9 \u8A18/Report.etl",
       L"/x/caf\u00E9 \u8A18\\Report.etl"},
      {L"C:\\Out\\", L"C:\\Out\\/Report.etl", L"C:\\Out\\Report.etl"},
      {L"C:\\Out", L"C:\\Out/Report.etl", L"C:\\Out\\Report.etl"},
  };
  for (const auto& row : rows) {
    // Narrowing character by character garbles the non-ASCII folders, but the text only labels a
    // failure.
    SCOPED_TRACE(std::string(row.folder.begin(), row.folder.end()));
    // Without a fresh set the second row would keep the first row's path, since Initialize
    // replaces a placeholder and the first call uses it up.
    reset();
    set.Initialize("text", row.folder);
    EXPECT_EQ(set.StopCommand()->Arguments(),
              stopNaming(onPlatform(row.posixReport, row.windowsReport)));
  }
}

TEST_F(CommandSetTest, ASecondInitializeMovesTheLogButNotTheReportPath) {
  const fs::path next = dir / "next";
  fs::create_directories(next);
  set.Initialize("first", folder());
  set.Initialize("second", wide(next.string()));
  EXPECT_EQ(set.StopCommand()->Arguments(), stopNaming(inFolder(L"Report.etl")));
  // Initialize made the stop command only: the others come with their defaults.
  EXPECT_EQ(set.StartCommand()->Arguments(), L"-start CPU -start GPU");
  EXPECT_EQ(set.CancelCommand()->Arguments(), L"-cancel");

  set.InvokeCancelCommand();
  // Only the second folder gets a log, so the cancel took the latest output folder although the
  // stop command still names the first.
  EXPECT_FALSE(fs::exists(dir / "recorder.log"));
  EXPECT_EQ(readFile(next / "recorder.log"), logEntry(recorderPath() + " -cancel"));
}

TEST_F(CommandSetTest, InitializeFillsOnlyAPlaceholderTheHostLeft) {
  const struct {
    const char* what;
    void (*edit)(OVK::ProfileCommand*);
    std::wstring arguments;
  } rows[] = {
      {"output file name set", [](OVK::ProfileCommand* c) { c->SetOutputFileName(L"/mine.etl"); },
       stopNaming(L"/mine.etl")},
      {"customised without placeholder",
       [](OVK::ProfileCommand* c) { c->CustomizeFrom("rec -stop /other.etl"); },
       L"-stop /other.etl"},
      {"customised with placeholder",
       [](OVK::ProfileCommand* c) { c->CustomizeFrom("rec -stop {OutputFileName} -x"); },
       onPlatform<std::wstring>(L"-stop /x/Report.etl -x", L"-stop /x\\Report.etl -x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    // The edit has to come before Initialize, which would otherwise have filled the placeholder
    // already. In the last row the folder "/x" joined with the report name lands where the
    // placeholder stood, and the options around it stay.
    row.edit(set.StopCommand());
    set.Initialize("text", L"/x");
    EXPECT_EQ(set.StopCommand()->Arguments(), row.arguments);
  }
}

TEST_F(CommandSetTest, StartSequenceStartsCancelsAndStartsAgain) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  set.Initialize("text", folder());
  // The flag is for the host only: the sequence runs all the same.
  set.SkipProfiling(true);

  // A stop command running when the retry cancels is killed.
  OVK::ProfileCommand* stop = set.StopCommand();
  ASSERT_TRUE(stop->Invoke(folder()));
  ASSERT_TRUE(waitForFile(dir / "ready"));

  // The hanging stop is run 0. This call starts the recorder (run 1), finds an error text after
  // that run, cancels (run 2) and starts again (run 3); the cancel kills the stop on its way.
  set.InvokeStartCommand();

  auto waited = std::async(std::launch::async, [&] { set.Wait(); });
  // Declared after the future so that it is destroyed first: the destructor of a std::async future
  // blocks until its thread ends, and that thread may be waiting for the very recorder this guard
  // kills.
  HangingRecorders hanging;
  hanging.add(readPid(dir / "ready"));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the stop command was not killed";
  hanging.forget(readPid(dir / "ready"));
  EXPECT_FALSE(stop->IsRunning());

  const std::string rec = recorderPath();
  const std::string report = (dir / "Report.etl").string();
  EXPECT_EQ(readFile(dir / "recorder.log"),
            logEntry(rec + " -stop \"" + report + "\" -skipPdbGen") +
                logEntry(rec + " -start CPU -start GPU") + logEntry(rec + " -cancel") +
                logEntry(rec + " -start CPU -start GPU"));
  const auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].args, (std::vector<std::string>{"-stop", report, "-skipPdbGen"}));
  EXPECT_EQ(r[1].args, (std::vector<std::string>{"-start", "CPU", "-start", "GPU"}));
  EXPECT_EQ(r[2].args, (std::vector<std::string>{"-cancel"}));
  EXPECT_EQ(r[3].args, r[1].args);
  EXPECT_NE(r[3].pid, r[1].pid);
  // The second run's outcome is left for the host.
  EXPECT_EQ(set.StartCommand()->ErrorInfo(), "Unknown error");
  EXPECT_FALSE(set.StartCommand()->IsRunning());
  EXPECT_TRUE(set.ShouldSkipProfiling());
}

TEST_F(CommandSetTest, StartSequenceWithoutARecorderLogsOneEntryAndCancelsNothing) {
  const std::string missing = (dir / "nowhere" / "wpr.exe").string();
  set.Initialize("text", folder());
  set.StartCommand()->CustomizeFrom(missing + " -start CPU");
  set.InvokeStartCommand();
  // The entry is written even though the launch fails. With no process there is no error text
  // either, so neither the cancel nor the second start follows and the log holds one entry.
  EXPECT_EQ(readFile(dir / "recorder.log"), logEntry(missing + " -start CPU"));
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(set.StartCommand()->ErrorInfo().empty());
  EXPECT_FALSE(set.StartCommand()->IsRunning());
}

TEST_F(CommandSetTest, StartSequenceWaitsOnTheEarlierProcessWhenTheLogDoesNotOpen) {
  set.Initialize("text", folder());
  set.InvokeStartCommand();
  // One pass of the sequence makes three runs: start, cancel, start.
  ASSERT_EQ(runs().size(), 3u);
  const std::string log = readFile(dir / "recorder.log");

  // No launch now, yet the wait on the earlier, ended process still sets the
  // error text, and the retry follows (launching nothing either).
  set.Initialize("text", wide((dir / "missing").string()));
  set.InvokeStartCommand();
  EXPECT_EQ(set.StartCommand()->ErrorInfo(), "Unknown error");
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(readFile(dir / "recorder.log"), log);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(CommandSetTest, CancelOnAFreshSetKillsNothingAndLogsInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  // With no Initialize the output folder is still empty and the log's name resolves against the
  // current directory, which is therefore moved into the test's folder.
  fs::current_path(dir.path());
  set.InvokeCancelCommand();
  // Put back before the ASSERT below can leave the test, so that later tests do not inherit the
  // changed directory.
  fs::current_path(previous);
  EXPECT_EQ(readFile(dir / "recorder.log"), logEntry(recorderPath() + " -cancel"));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"-cancel"}));
  EXPECT_EQ(set.StopCommand()->Arguments(), kStopDefault);
  EXPECT_FALSE(set.CancelCommand()->ErrorInfo().empty());
}

TEST_F(CommandSetTest, CancelAfterTheStopEndedKillsNothing) {
  set.Initialize("text", folder());
  ASSERT_TRUE(set.StopCommand()->Invoke(folder()));
  set.Wait();
  const std::string stopError = set.StopCommand()->ErrorInfo();
  set.InvokeCancelCommand();
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1].args, (std::vector<std::string>{"-cancel"}));
  EXPECT_EQ(set.StopCommand()->ErrorInfo(), stopError);
}

TEST_F(CommandSetTest, WaitOnANeverInvokedStopReturnsAtOnce) {
  // Wait runs on another thread so that a call that blocks is reported after 20 seconds.
  auto waited = std::async(std::launch::async, [&] { set.Wait(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(set.StopCommand()->Arguments(), kStopDefault);
  EXPECT_TRUE(set.StopCommand()->ErrorInfo().empty());
}

TEST_F(CommandSetTest, MovingTheProcessWideSetLeavesItFresh) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  set.Initialize("text", folder());
  set.SkipProfiling(true);
  OVK::ProfileCommand* stop = set.StopCommand();
  OVK::ProfileCommandStart* start = set.StartCommand();
  ASSERT_TRUE(stop->Invoke(folder()));
  ASSERT_TRUE(waitForFile(dir / "ready"));
  const long pid = readPid(dir / "ready");

  // The move hands over the command objects themselves, so pointers the host took earlier stay
  // valid and the running process stays with its command. The skip flag is not cleared in the
  // source, which is why both sets report true.
  ProfileCommands moved(std::move(set));
  EXPECT_EQ(moved.StopCommand(), stop);
  EXPECT_EQ(moved.StartCommand(), start);
  EXPECT_TRUE(moved.ShouldSkipProfiling());
  EXPECT_TRUE(set.ShouldSkipProfiling());
  // The process-wide set makes new commands with the placeholder again...
  EXPECT_NE(set.StopCommand(), stop);
  EXPECT_EQ(set.StopCommand()->Arguments(), kStopDefault);

  // ...and Wait, on whichever set it is called, waits on that new stop
  // command, not on the moved one that still runs.
  auto waited = std::async(std::launch::async, [&] {
    set.Wait();
    moved.Wait();
  });
  HangingRecorders hanging;
  hanging.add(pid);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(stop->IsRunning());

  // Moving it back destroys the fresh commands and restores the old ones.
  set = std::move(moved);
  EXPECT_EQ(set.StopCommand(), stop);
  EXPECT_EQ(set.StartCommand(), start);
  // Assigning the set to itself must not destroy the commands it holds.
  set = std::move(set);
  EXPECT_EQ(set.StopCommand(), stop);
  EXPECT_EQ(set.StopCommand()->Arguments(), stopNaming(inFolder(L"Report.etl")));
  // The output folder came back with them.
  set.InvokeCancelCommand();
  waited = std::async(std::launch::async, [&] { set.Wait(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The cancel reached the restored stop command and its process has been waited for, so the pid
  // must leave the guard.
  hanging.forget(pid);
  EXPECT_FALSE(stop->IsRunning());
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[1].args, (std::vector<std::string>{"-cancel"}));
}

TEST_F(CommandSetTest, RacingFirstMakersGetTheSameCommand) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 200; ++round) {
    // Each round empties the set, so both threads race to make all three commands anew, not just
    // in the first round.
    reset();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    struct Made {
      OVK::ProfileCommand *start, *stop, *cancel;
      std::size_t lengths;
      bool idle;
    };
    auto maker = [&, start] {
      start.wait();
      Made made{set.StartCommand(), set.StopCommand(), set.CancelCommand(), 0, false};
      // Read through the pointers: the command kept must be whole and alive.
      // (IsRunning reads the library's own member; the strings' insides are
      // the standard library's, which ThreadSanitizer does not watch.)
      made.lengths = made.start->Arguments().size() + made.stop->Arguments().size() +
                     made.cancel->Arguments().size();
      made.idle = !made.start->IsRunning() && !made.stop->IsRunning() && !made.cancel->IsRunning();
      return made;
    };
    auto a = std::async(std::launch::async, maker);
    auto b = std::async(std::launch::async, maker);
    go.set_value();
    const Made x = a.get(), y = b.get();
    // Equal pointers show that one command was kept for both threads, whichever of them made it.
    ASSERT_EQ(x.start, y.start);
    ASSERT_EQ(x.stop, y.stop);
    ASSERT_EQ(x.cancel, y.cancel);
    // 21 is the length of "-start CPU -start GPU", 36 that of the stop default with its
    // placeholder and 7 that of "-cancel", 64 in all; another sum would mean a thread read a
    // command that was not whole.
    ASSERT_EQ(x.lengths, 21u + 36u + 7u);
    ASSERT_EQ(y.lengths, x.lengths);
    ASSERT_TRUE(x.idle && y.idle);
    ASSERT_LT(Clock::now(), deadline);
  }
}

} // namespace
