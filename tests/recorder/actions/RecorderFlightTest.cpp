// A flight recording with real perf: snapshots taken while it goes on, each
// holding the phase of the workload before it, named.
#include "RecorderFixture.h"
#include "RecorderRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ovk::recorder::test;
using namespace std::chrono_literals;
using ovk::test::readFile;

const std::string kRecorder = OVK_RECORDER_PATH;

RunResult recorder(std::vector<std::string> arguments) {
  return runRecorder(kRecorder, std::move(arguments));
}

// A process of its own name that keeps a CPU busy for `duration`, waited for.
void namedPhase(const char* name, std::chrono::milliseconds duration) {
  ::waitpid(namedBurner(name, duration), nullptr, 0);
}

// Takes the digits after "perf pid ", so "perf pid 4321" gives "4321"; a status without them gives
// an empty string.
std::string perfPidOf(const std::string& status) {
  std::smatch m;
  return std::regex_search(status, m, std::regex("perf pid ([0-9]+)")) ? m[1].str() : "";
}

// The processes and the first and last sample times `perf script` reads.
struct Samples {
  // Holds the whole output, times included; the tests only search it for process names.
  std::string comms;
  // The starting values lie outside any real time, so the first sample replaces both. With no
  // samples, first stays above last.
  double first = 1e18, last = 0;
};

Samples samplesOf(const fs::path& report) {
  const auto script = run({perfPath(), "script", "-F", "comm,time", "-i", report.string()});
  EXPECT_EQ(script.code, 0) << script.err.substr(0, 1000);
  Samples samples;
  samples.comms = script.out;
  std::istringstream lines(script.out);
  std::smatch m;
  // The time is the first decimal number followed by a colon: "ovk-phase-one 5021.250000:" gives
  // 5021.25 seconds. Lines without one are passed over.
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, std::regex("([0-9]+\\.[0-9]+):"))) {
      const double t = std::stod(m[1].str());
      samples.first = std::min(samples.first, t);
      samples.last = std::max(samples.last, t);
    }
  return samples;
}

class RecorderFlight : public RecorderFixture {
protected:
  RecorderFlight() : RecorderFixture(kRecorder, "ovk-flight-test-") {}
};

// Two snapshots split the workload into windows: phase one before the first, phase two between
// them, and one process running across both. The reports are read only after the stop, so perf
// script's own work falls outside the recording.
TEST_F(RecorderFlight, EachSnapshotHoldsThePhaseBeforeItNamedWhileRecordingGoesOn) {
  ASSERT_EQ(recorder({"-start", "CPU", "-buffersize", "4", "-flight"}).code, 0);
  const std::string perf = perfPidOf(recorder({"-status"}).out);
  const fs::path first = work_ / "first.etl", second = work_ / "second.etl";

  // Returns only once the process has ended, so nothing of phase one can run after the first
  // snapshot and show up in the second.
  namedPhase("ovk-phase-one", 400ms);
  // Alive at the first snapshot, gone before the second.
  const pid_t across = namedBurner("ovk-across", 30s);
  // The 30 seconds of the process above are only an upper bound, long enough to outlast this
  // snapshot and phase two; it is killed as soon as both are over.
  const auto one = recorder({"-snapshot", first.string(), "-skipPdbGen"});
  ASSERT_EQ(one.code, 0) << one.describe();
  namedPhase("ovk-phase-two", 400ms);
  ::kill(across, SIGKILL);
  ::waitpid(across, nullptr, 0);
  const auto two = recorder({"-snapshot", second.string(), "-skipPdbGen"});
  ASSERT_EQ(two.code, 0) << two.describe();

  // Asked before the stop, since the snapshot count and perf's pid are those of the recording in
  // progress.
  const auto status = recorder({"-status"});
  EXPECT_EQ(status.code, 0) << status.describe();
  // The same pid as at the start shows that neither snapshot restarted perf, which would have left
  // a gap in the samples.
  EXPECT_EQ(perfPidOf(status.out), perf) << "one perf recorded throughout";
  EXPECT_NE(status.out.find("2 snapshots taken"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("snapshot 1: "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" " + second.string()), std::string::npos) << status.out;
  const auto stop = recorder({"-stop", (work_ / "last.etl").string(), "-skipPdbGen"});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  EXPECT_TRUE(fs::is_regular_file(work_ / "last.etl"));

  const auto before = samplesOf(first), after = samplesOf(second);
  EXPECT_NE(before.comms.find("ovk-phase-one"), std::string::npos);
  EXPECT_EQ(before.comms.find("ovk-phase-two"), std::string::npos);
  EXPECT_NE(after.comms.find("ovk-phase-two"), std::string::npos);
  EXPECT_EQ(after.comms.find("ovk-phase-one"), std::string::npos) << "emptied by the first";
  EXPECT_NE(after.comms.find("ovk-across"), std::string::npos)
      << "a process alive at the first snapshot keeps its name in the second";
  // The second picks up where the first left off.
  EXPECT_GT(after.first, before.last);
  // Times are in seconds. The process that runs across the first snapshot keeps a CPU busy
  // meanwhile, so samples should follow closely: a last one at 100.20 and a next one at 100.25
  // pass, while 101.30 fails.
  EXPECT_LT(after.first - before.last, 1.0) << "recording went on between the snapshots";

  const std::string notes = readFile(second.string() + ".notes.txt");
  EXPECT_NE(notes.find("Snapshot: number 2 of a flight recording"), std::string::npos) << notes;
  EXPECT_NE(notes.find("reaches back at most to snapshot 1"), std::string::npos) << notes;
  EXPECT_NE(notes.find("The rings did not wrap: the report covers all since the previous"),
            std::string::npos)
      << notes;
}

// Goes through three refusals in turn: nothing recording, a recording that is not a flight one,
// and a target that is a folder. The exit code tells the first, 4, from the other two, 1.
TEST_F(RecorderFlight, SnapshotsThatCannotBeTakenLeaveTheRecordingAsItWas) {
  EXPECT_EQ(recorder({"-snapshot", (work_ / "r.etl").string()}).code, 4) << "nothing recording";
  ASSERT_EQ(recorder({"-start", "CPU", "-buffersize", "1"}).code, 0);
  const auto plain = recorder({"-snapshot", (work_ / "r.etl").string()});
  EXPECT_EQ(plain.code, 1) << plain.describe();
  EXPECT_NE(plain.err.find("not a flight recording"), std::string::npos) << plain.err;
  // The plain recording has to end before the flight recording below can start.
  ASSERT_EQ(recorder({"-cancel"}).code, 0);

  ASSERT_EQ(recorder({"-start", "CPU", "-buffersize", "1", "-flight"}).code, 0);
  const auto folder = recorder({"-snapshot", work_.string()});
  EXPECT_EQ(folder.code, 1) << folder.describe();
  EXPECT_NE(folder.err.find("the recording goes on"), std::string::npos) << folder.err;
  const auto status = recorder({"-status"});
  EXPECT_EQ(status.code, 0) << status.describe();
  // The refused snapshot must not be counted, so the number is still zero here.
  EXPECT_NE(status.out.find("0 snapshots taken"), std::string::npos) << status.out;
  // The same recording then takes a good snapshot, which shows that the refusal left it usable and
  // not merely listed as running.
  ASSERT_EQ(recorder({"-snapshot", (work_ / "r.etl").string(), "-skipPdbGen"}).code, 0);
  EXPECT_EQ(recorder({"-cancel"}).code, 0);
  // The exact list also catches leftovers: a temporary report from a refused snapshot, or a file
  // written by the cancel, would add a name. Only the one good snapshot may leave its report and
  // notes.
  EXPECT_EQ(namesIn(work_), (std::vector<std::string>{"r.etl", "r.etl.notes.txt"}));
}

} // namespace
