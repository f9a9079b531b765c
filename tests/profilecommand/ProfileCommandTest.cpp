/*
 * Launches a fake recorder through ProfileCommand and compares what it leaves behind: the entries
 * in recorder.log, the arguments the recorder journals for itself, and what the command reports
 * through IsRunning and ErrorInfo. Tests that need a live process set the hang variable before
 * Invoke, wait for the ready file, and end the process with Abort followed by Wait. The tests
 * after these launch nothing and check text alone: the output name placeholder, the split into
 * executable and arguments, and the split of arguments for a QProcess.
 */
#include "CommandFixture.h"

#include <OvkPlatform/OvkPlatform.h>

#include <QProcess>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using OVK::ProfileCommand;
using namespace ovk::test;

TEST_F(ProfileCommandTest, InvokeLogsLaunchesAndSplitsTheArguments) {
  ProfileCommand stop(L"-stop \"/out dir/Report.etl\" -skipPdbGen");
  EXPECT_EQ(stop.Executable(), wide(recorderPath()));
  ASSERT_TRUE(stop.Invoke(dir.path().wstring()));
  stop.Wait();
  // Qt's description after a normal run is not empty.
  EXPECT_EQ(stop.ErrorInfo(), "Unknown error");
  EXPECT_FALSE(stop.IsRunning());

  ProfileCommand cancel(L"-cancel");
  // The trailing slash must lead to the same recorder.log, since both entries are expected in one
  // file below.
  ASSERT_TRUE(cancel.Invoke(dir.path().wstring() + L"/"));
  cancel.Wait();

  // The log keeps the command line as written, quotes included, while the journal shows what the
  // recorder received: "/out dir/Report.etl" arrives as one argument without its quotes.
  EXPECT_EQ(readFile(dir / "recorder.log"),
            logEntry(recorderPath() + " -stop \"/out dir/Report.etl\" -skipPdbGen") +
                logEntry(recorderPath() + " -cancel"));
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].args, (std::vector<std::string>{"-stop", "/out dir/Report.etl", "-skipPdbGen"}));
  EXPECT_EQ(r[1].args, (std::vector<std::string>{"-cancel"}));
}

TEST_F(ProfileCommandTest, NonAsciiFolderAndEmptyArguments) {
  // The bytes are UTF-8 for an accented letter, a space and a CJK character, so the log is found
  // only if the name survives the passage through wide text.
  const fs::path folder = dir / "caf\xC3\xA9 \xE8\xA8\x98";
  fs::create_directories(folder);
  ProfileCommand command(L"");
  ASSERT_TRUE(command.Invoke(OVK::OS::getFolderPath(folder)));
  command.Wait();
  // The entry of a command without arguments ends in the space.
  EXPECT_EQ(readFile(folder / "recorder.log"), logEntry(recorderPath() + " "));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(runs()[0].args.empty());
}

TEST_F(ProfileCommandTest, EmptyFolderLogsInTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  ProfileCommand command(L"-cancel");
  const bool launched = command.Invoke(L"");
  command.Wait();
  // The current directory belongs to the whole process. It is restored before the first assertion
  // that can leave the test, or later tests would start in a deleted folder.
  fs::current_path(previous);
  ASSERT_TRUE(launched);
  EXPECT_EQ(readFile(dir / "recorder.log"), logEntry(recorderPath() + " -cancel"));
}

TEST_F(ProfileCommandTest, MissingFolderLaunchesNothingAndKeepsTheEarlierProcess) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  ProfileCommand command(L"-stop");
  ASSERT_TRUE(command.Invoke(dir.path().wstring()));
  // Once the ready file exists the recorder is up and hanging, so the checks below cannot meet a
  // process that is still starting.
  ASSERT_TRUE(waitForFile(dir / "ready"));

  EXPECT_FALSE(command.Invoke((dir / "missing").wstring()));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(runs().size(), 1u);
  // The text is stored by Wait, and nobody has waited yet. It is filled in after the Abort and
  // Wait at the end.
  EXPECT_TRUE(command.ErrorInfo().empty());
  // The earlier process is still the one held.
  EXPECT_TRUE(command.IsRunning());
  command.Abort();
  command.Wait();
  EXPECT_FALSE(command.IsRunning());
  EXPECT_FALSE(command.ErrorInfo().empty());
}

TEST_F(ProfileCommandTest, MissingExecutableLogsItsEntryAndHoldsNoProcess) {
  ProfileCommand command(L"-cancel");
  command.CustomizeFrom((dir / "nowhere" / "wpr.exe").string() + " -cancel");
  EXPECT_FALSE(command.Invoke(dir.path().wstring()));
  // The entry is written although the start fails, so recorder.log lists attempts, not successful
  // launches.
  EXPECT_EQ(readFile(dir / "recorder.log"),
            logEntry((dir / "nowhere" / "wpr.exe").string() + " -cancel"));
  EXPECT_TRUE(command.ErrorInfo().empty());
  EXPECT_FALSE(command.IsRunning());
  // With no process held, Wait returns at once and Abort does nothing; neither stores an error
  // text.
  command.Wait();
  command.Abort();
  EXPECT_TRUE(command.ErrorInfo().empty());

  // Failed launches cost no descriptor either.
  const std::size_t before = openDescriptorCount();
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(command.Invoke(dir.path().wstring()));
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(ProfileCommandTest, CopiesAndMovesShareOneProcess) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  ProfileCommand original(L"-stop");
  ASSERT_TRUE(original.Invoke(dir.path().wstring()));
  ASSERT_TRUE(waitForFile(dir / "ready"));

  ProfileCommand copy(original);
  ProfileCommand moved(std::move(original));
  // A move takes the texts but leaves the source its share of the process, so IsRunning on the
  // moved-from object still answers for the running recorder.
  EXPECT_TRUE(original.Executable().empty());
  EXPECT_TRUE(original.Arguments().empty());
  EXPECT_EQ(moved.Arguments(), L"-stop");
  EXPECT_TRUE(original.IsRunning());
  EXPECT_TRUE(copy.IsRunning());

  copy.Abort();
  moved.Wait();
  EXPECT_FALSE(original.IsRunning());
  EXPECT_FALSE(copy.IsRunning());
  EXPECT_FALSE(moved.ErrorInfo().empty());

  ProfileCommand assigned(L"x");
  assigned = moved;
  EXPECT_EQ(assigned.Arguments(), L"-stop");
  // Moving a std::wstring onto itself leaves its value unspecified, so the arguments survive for
  // certain only if the assignment copes with being given its own object.
  assigned = std::move(assigned);
  EXPECT_EQ(assigned.Arguments(), L"-stop");
}

TEST_F(ProfileCommandTest, TwoInvokesActOnTheSecondProcessOnly) {
  ScopedEnv hang("OVK_FAKE_RECORDER_HANG", "-stop");
  ScopedEnv ready("OVK_FAKE_RECORDER_READY", (dir / "ready").string());
  ProfileCommand first(L"-stop");
  ASSERT_TRUE(first.Invoke(dir.path().wstring()));
  ASSERT_TRUE(waitForFile(dir / "ready"));
  // This copy keeps hold of the first process once the next Invoke gives `first` a new one.
  // Without it the hanging recorder could be neither queried nor killed.
  ProfileCommand survivor(first);

  // The hang variable names -stop, so a run with -cancel ends by itself even if the abort comes
  // late.
  first.CustomizeFrom(recorderPath() + " -cancel");
  ASSERT_TRUE(first.Invoke(dir.path().wstring()));
  first.Abort();
  first.Wait();
  EXPECT_FALSE(first.IsRunning());
  // The first process runs on, untouched by the second launch's abort.
  EXPECT_TRUE(survivor.IsRunning());
  survivor.Abort();
  survivor.Wait();
  EXPECT_FALSE(survivor.IsRunning());
}

TEST_F(ProfileCommandTest, IsRunningTurnsFalseWhenTheProcessExitsUnwaited) {
  ProfileCommand command(L"-cancel");
  ASSERT_TRUE(command.Invoke(dir.path().wstring()));
  // Nothing waits here, so IsRunning alone has to notice the exit; the deadline keeps a missed
  // exit from looping forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (command.IsRunning())
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never seen as ended";
  command.Wait();
  // A second wait on an ended process returns at once and stores the text again.
  command.Wait();
  EXPECT_EQ(command.ErrorInfo(), "Unknown error");
}

TEST_F(ProfileCommandTest, FinishedProcessObjectsKeepNoDescriptors) {
  ProfileCommand command(L"-cancel");
  ASSERT_TRUE(command.Invoke(dir.path().wstring()));
  command.Wait();
  // Wine's CreateProcessW now and then fails a start on a loaded machine
  // ("Process failed to start: Internal error", seen here about once in a
  // thousand launches); such a start must leak nothing either, so under Wine
  // (its test environment names the loader) it is counted and the loop goes
  // on. Anywhere else every start must succeed.
  const bool underWine = std::getenv("OVK_WINE_LOADER") != nullptr;
  int failed = 0;
  // The baseline is taken after one complete run, so descriptors opened once on first use are not
  // mistaken for a leak.
  const std::size_t before = openDescriptorCount();
  for (int i = 0; i < 300; ++i) {
    if (!command.Invoke(dir.path().wstring())) {
      ASSERT_TRUE(underWine) << "launch " << i << " failed";
      ++failed;
      continue;
    }
    command.Wait();
  }
  // One failure in a thousand makes about 0.3 in 300 launches, so 3 leaves ample room. Outside
  // Wine the count stays 0, because the assertion in the loop ends the test at the first failure.
  EXPECT_LE(failed, 3) << "more failed starts than Wine's own";
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ProfileCommandText, SetOutputFileNameReplacesTheFirstPlaceholderOnce) {
  const struct {
    std::wstring arguments, name, afterFirst, afterSecond;
  } rows[] = {
      {L"-stop \"{OutputFileName}\" x", L"/o/R.etl", L"-stop \"/o/R.etl\" x",
       L"-stop \"/o/R.etl\" x"},
      {L"{OutputFileName}{OutputFileName}", L"a", L"a{OutputFileName}", L"aa"},
      {L"-stop", L"a", L"-stop", L"-stop"},
      {L"{OutputFileName", L"a", L"{OutputFileName", L"{OutputFileName"},
      {L"{outputfilename}", L"a", L"{outputfilename}", L"{outputfilename}"},
      {L"<{OutputFileName}>", L"", L"<>", L"<>"},
      {L"{OutputFileName}", L"{OutputFileName}", L"{OutputFileName}", L"{OutputFileName}"},
  };
  // Each call replaces one placeholder, the leftmost: two in a row with the name "a" give
  // "a{OutputFileName}" and then "aa". The match is exact in case and needs the closing brace.
  for (const auto& row : rows) {
    ProfileCommand command(row.arguments);
    command.SetOutputFileName(row.name);
    EXPECT_EQ(command.Arguments(), row.afterFirst);
    command.SetOutputFileName(row.name);
    EXPECT_EQ(command.Arguments(), row.afterSecond);
  }
}

TEST(ProfileCommandText, CustomizeFromSplitsAtTheFirstSpace) {
  const struct {
    std::string text;
    std::wstring executable, arguments;
  } rows[] = {
      {"tool.exe", L"tool.exe", L""},
      {"tool.exe -a -b", L"tool.exe", L"-a -b"},
      {"tool.exe ", L"tool.exe", L""},
      {" -a", L"", L"-a"},
      {"tool.exe  -a", L"tool.exe", L" -a"},
      {"C:\\Program Files\\tool.exe -a", L"C:\\Program", L"Files\\tool.exe -a"},
      {"t\xC3\xA9.exe -x", L"t\u00E9.exe", L"-x"},
      {std::string("to\0ol", 5), L"to", L""},
  };
  // Only the first space separates, and quotes or folders with spaces get no special care:
  // "tool.exe  -a" keeps its second space as " -a". The explicit length 5 carries the NUL into the
  // string, and the text is cut there to "to".
  for (const auto& row : rows) {
    ProfileCommand command(L"-keep");
    command.CustomizeFrom(row.text);
    EXPECT_EQ(command.Executable(), row.executable);
    EXPECT_EQ(command.Arguments(), row.arguments);
  }
  ProfileCommand untouched(L"-keep");
  const std::wstring executable = untouched.Executable();
  // Empty text changes nothing, unlike " -a", which does set an empty executable.
  untouched.CustomizeFrom("");
  EXPECT_EQ(untouched.Executable(), executable);
  EXPECT_EQ(untouched.Arguments(), L"-keep");
}

TEST(SetArgumentsForQProcess, SplitsByTheWindowsRules) {
  OVK::OS::setArgumentsForQProcess(nullptr, L"-a");
  QProcess process;
  // Inside the quotes the doubled backslash becomes one and the quote after it closes the
  // argument. The bare pair of quotes yields an empty argument, and the escaped quote stays as a
  // character in x"y.
  OVK::OS::setArgumentsForQProcess(&process, L"-stop \"C:\\a b\\\\\" \"\" x\\\"y");
  // Windows passes the string to the program as its command line, unsplit.
  const QStringList split{"-stop", "C:\\a b\\", "", "x\"y"};
  EXPECT_EQ(process.arguments(), onPlatform(split, QStringList{}));
  // An empty string clears the arguments set before on the same process.
  OVK::OS::setArgumentsForQProcess(&process, L"");
  EXPECT_TRUE(process.arguments().isEmpty());
}

} // namespace
