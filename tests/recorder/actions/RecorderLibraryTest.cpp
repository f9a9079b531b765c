// The library's command set driving the real recorder, placed beside this
// program as "wpr.exe" as a host places it: the start sequence as the library
// runs it (start, cancel, start), the host's stop, and the cancel sequence
// killing a running stop.
#include "RecorderRun.h"
#include "TestSupport.h"
#include "WidePath.h"

#include <OvkPlatform/OvkPlatform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using ovk::test::readFile;

namespace fs = std::filesystem;
using namespace ovk::recorder::test;
using namespace std::chrono_literals;

std::string placedRecorder() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "wpr.exe").string();
}

using ovk::test::wide;

class RecorderThroughTheLibrary : public ::testing::Test {
protected:
  static void SetUpTestSuite() { becomeSubreaper(); }

  void SetUp() override {
    if (const auto why = whyPerfCannotRecord())
      GTEST_SKIP() << "perf cannot record here: " << *why;
    const auto status = run({placedRecorder(), "-status"});
    if (status.code == 0)
      GTEST_SKIP() << "a recording of someone else is in progress on this machine:\n" << status.out;
    if (status.code == 7)
      run({placedRecorder(), "-cancel"});
    work_ = fs::temp_directory_path() / ("ovk-recorder-lib-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    output_ = work_ / "output folder";
    fs::create_directories(output_);
  }

  void TearDown() override {
    const auto left = liveRecorderPerfs();
    EXPECT_TRUE(left.empty()) << left.size() << " perf process(es) outlived the test";
    if (!left.empty()) {
      run({placedRecorder(), "-cancel"});
      for (const pid_t pid : liveRecorderPerfs())
        ::kill(pid, SIGKILL);
    }
    reapExitedChildren();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  OVK::ProfileCommands& set = OVK::ProfileCommands::getProfileCommands();
  fs::path work_;
  fs::path output_;
};

TEST_F(RecorderThroughTheLibrary, StartSequenceThenStopLeavesTheReportInTheOutputFolder) {
  set.Initialize("", wide(output_));
  ASSERT_EQ(set.StartCommand()->Executable(), wide(placedRecorder()));
  set.InvokeStartCommand();
  const auto status = run({placedRecorder(), "-status"});
  ASSERT_EQ(status.code, 0) << status.describe();
  EXPECT_NE(status.out.find("profiles CPU GPU"), std::string::npos) << status.out;

  burnCpu(100ms);
  ASSERT_TRUE(set.StopCommand()->Invoke(wide(output_)));
  set.Wait();
  EXPECT_FALSE(set.StopCommand()->IsRunning());

  EXPECT_EQ(namesIn(output_),
            (std::vector<std::string>{"Report.etl", "Report.etl.notes.txt", "recorder.log"}));
  const auto report =
      run({perfPath(), "report", "--stdio", "-i", (output_ / "Report.etl").string()});
  EXPECT_EQ(report.code, 0) << report.err.substr(0, 2000);
  EXPECT_NE(report.out.find("# Samples: "), std::string::npos) << report.out.substr(0, 2000);
  // The library's own record of it: start, cancel (Qt's "Unknown error"
  // after a normal run brings the retry), start again, then the stop.
  const std::string log = readFile(output_ / "recorder.log");
  const std::regex entry(
      "\n[^\n]*wpr\\.exe (-start CPU -start GPU|-cancel|-stop \"[^\"]*\" -skipPdbGen)");
  std::vector<std::string> commands;
  for (std::sregex_iterator it(log.begin(), log.end(), entry), end; it != end; ++it)
    commands.push_back((*it)[1].str().substr(0, 6));
  EXPECT_EQ(commands, (std::vector<std::string>{"-start", "-cance", "-start", "-stop "})) << log;
  EXPECT_EQ(run({placedRecorder(), "-status"}).code, 4);
}

TEST_F(RecorderThroughTheLibrary, CancelSequenceEndsARunningStopAndTheRecording) {
  set.Initialize("", wide(output_));
  set.InvokeStartCommand();
  ASSERT_EQ(run({placedRecorder(), "-status"}).code, 0);

  // The host's thread stops and waits; another thread cancels meanwhile,
  // which kills the stop if it still runs and discards the recording.
  ASSERT_TRUE(set.StopCommand()->Invoke(wide(output_)));
  auto waiting = std::async(std::launch::async, [&] { set.Wait(); });
  set.InvokeCancelCommand();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  waiting.get();

  // However far the stop got, nothing half-made is left: either the report
  // with its notes, or no report at all.
  const auto names = namesIn(output_);
  const bool placed = std::find(names.begin(), names.end(), "Report.etl") != names.end();
  const std::vector<std::string> expected =
      placed ? std::vector<std::string>{"Report.etl", "Report.etl.notes.txt", "recorder.log"}
             : std::vector<std::string>{"recorder.log"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(run({placedRecorder(), "-status"}).code, 4);
  // And the next start sequence records again.
  set.InvokeStartCommand();
  EXPECT_EQ(run({placedRecorder(), "-status"}).code, 0);
  set.InvokeCancelCommand();
  EXPECT_EQ(run({placedRecorder(), "-status"}).code, 4);
}

} // namespace
