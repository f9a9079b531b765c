// The recorder with real perf: every test records for real, so they run one
// at a time (the tests' resource lock) and skip, saying why, where perf
// cannot record every CPU.
#include "PrivateTmpfs.h"
#include "RecorderFixture.h"
#include "RecorderRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ovk::test::readFile;

namespace fs = std::filesystem;
using namespace ovk::recorder::test;
using namespace std::chrono_literals;

const std::string kRecorder = OVK_RECORDER_PATH;

RunResult recorder(std::vector<std::string> arguments, const EnvironmentChanges& env = {}) {
  return runRecorder(kRecorder, std::move(arguments), env);
}

// Deep call stacks make large samples: with one such thread pinned to every
// CPU, each CPU's ring takes about a megabyte a second.
int deepBurn(int depth, const std::chrono::steady_clock::time_point until) {
  if (depth > 0)
    return deepBurn(depth - 1, until) + 1;
  volatile unsigned long sink = 0;
  while (std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 1000; ++i)
      sink = sink + static_cast<unsigned long>(i);
  return 0;
}

void fillEveryCpu(std::chrono::milliseconds duration) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed))
      continue;
    threads.emplace_back([cpu, until] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      deepBurn(120, until);
    });
  }
  for (auto& thread : threads)
    thread.join();
}

// Sleeps in a function of its own name until `until`, so that its waits
// carry that name on their stacks. Two levels: a frame-pointer chain that
// starts inside the C library skips the frame of the function that called
// into it, and shows its caller. The sleep is the bare system call: a
// sanitizer's interceptor of usleep would stand between, and its frames
// break the chain.
__attribute__((noinline)) void sleepOnce() {
  const struct timespec pause { 0, 2'000'000 };
  ::syscall(SYS_nanosleep, &pause, nullptr);
  asm volatile("");
}
__attribute__((noinline)) void ovkWaitsInHere(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until)
    sleepOnce();
  asm volatile("");
}

// Whether some event `event` of `perf script` output has a frame naming
// `function` on its stack.
bool stackOfEventNames(const std::string& script, const std::string& event,
                       const std::string& function) {
  std::istringstream lines(script);
  bool inEvent = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      inEvent = false;
    } else if (line[0] != ' ' && line[0] != '\t') {
      inEvent = line.find(event + ":") != std::string::npos;
    } else if (inEvent && line.find(function) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What -status says of the recording in progress.
struct StatusFacts {
  fs::path stateDir;
  fs::path dataDir;
  pid_t perfPid = -1;
};

StatusFacts statusFacts() {
  const auto status = recorder({"-status"});
  StatusFacts facts;
  std::smatch m;
  if (std::regex_search(status.out, m, std::regex("state: (.*), data: (.*), perf pid [0-9]+\n")))
    facts.stateDir = m[1].str(), facts.dataDir = m[2].str();
  if (std::regex_search(status.out, m, std::regex("perf pid ([0-9]+)")))
    facts.perfPid = static_cast<pid_t>(std::stoi(m[1].str()));
  return facts;
}

// Samples counted by perf report's header ("# Samples: 1K of event ...").
double reportedSamples(const std::string& report) {
  std::smatch m;
  double total = 0;
  std::string::const_iterator from = report.begin();
  const std::regex samples("# Samples: ([0-9.]+)([KM]?) +of event");
  while (std::regex_search(from, report.end(), m, samples)) {
    double n = std::stod(m[1].str());
    if (m[2] == "K")
      n *= 1e3;
    if (m[2] == "M")
      n *= 1e6;
    total += n;
    from = m.suffix().first;
  }
  return total;
}

bool processGone(pid_t pid) {
  reapExitedChildren();
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

class Recorder : public RecorderFixture {
protected:
  Recorder() : RecorderFixture(kRecorder, "ovk-recorder-test-") {}

  // The report must be perf data that perf itself reads, holding samples.
  void expectReadableReport(const fs::path& report) {
    // perf reads a file of another user than root or the reader only when
    // forced; here the reader is the test, not the folder's owner.
    struct stat info {};
    ::stat(report.c_str(), &info);
    std::vector<std::string> force;
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
      force.push_back("-f");
    auto command = [&](const char* what, std::vector<std::string> arguments) {
      std::vector<std::string> argv{perfPath(), what, "-i", report.string()};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      argv.insert(argv.end(), force.begin(), force.end());
      return run(argv);
    };
    const auto read = command("report", {"--stdio"});
    ASSERT_EQ(read.code, 0) << read.describe().substr(0, 2000);
    EXPECT_GT(reportedSamples(read.out), 0) << read.out.substr(0, 2000);
    const auto script = command("script", {});
    EXPECT_EQ(script.code, 0) << script.err.substr(0, 2000);
    EXPECT_FALSE(script.out.empty());
  }
};

struct FolderCase {
  const char* name;
  // Makes the folder; an empty result skips the case with the given reason.
  fs::path (*make)(const fs::path& work, std::string& skip);
  // The owner the report must have.
  uid_t (*owner)();
};

class RecorderFolders : public Recorder, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(RecorderFolders, StartThenStopPlacesAReportThatPerfReads) {
  std::string skip;
  const fs::path folder = GetParam().make(work_, skip);
  if (folder.empty())
    GTEST_SKIP() << skip;
  const auto start = recorder({"-start", "CPU"});
  ASSERT_EQ(start.code, 0) << start.describe();
  burnCpu(150ms);
  const fs::path report = folder / "Report.etl";
  const auto stop = recorder({"-stop", report.string(), "-skipPdbGen"});
  ASSERT_EQ(stop.code, 0) << stop.describe() << "\nSTART: " << start.describe();

  // The report and its notes, and nothing half-made or left over beside them.
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"Report.etl", "Report.etl.notes.txt"}));
  struct stat info {};
  ASSERT_EQ(::stat(report.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, GetParam().owner());
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  expectReadableReport(report);
  const std::string notes = readFile(folder / "Report.etl.notes.txt");
  EXPECT_NE(notes.find("perf report -i Report.etl"), std::string::npos) << notes;
  EXPECT_NE(notes.find("not collected (-skipPdbGen)"), std::string::npos) << notes;
  EXPECT_EQ(recorder({"-status"}).code, 4);
}

fs::path ownFolder(const fs::path& work, std::string&) {
  const fs::path dir = work / "out dir";
  fs::create_directories(dir);
  return dir;
}

fs::path othersFolder(const fs::path& work, std::string& skip) {
  if (::geteuid() != 0) {
    skip = "only an elevated recorder writes into another user's folder";
    return {};
  }
  const fs::path dir = work / "users folder";
  fs::create_directories(dir);
  if (::chown(dir.c_str(), 65534, 65534) != 0) {
    skip = "cannot give a folder to nobody";
    return {};
  }
  return dir;
}

fs::path otherFilesystem(const fs::path&, std::string& skip) {
  struct stat shm {};
  struct stat spool {};
  const char* spoolBase = ::geteuid() == 0 ? "/var/lib" : "/tmp";
  if (::stat("/dev/shm", &shm) != 0 || ::stat(spoolBase, &spool) != 0 ||
      shm.st_dev == spool.st_dev) {
    skip = "no /dev/shm on another filesystem than the spool";
    return {};
  }
  const fs::path dir = fs::path("/dev/shm") / ("ovk-recorder-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

uid_t me() {
  return ::geteuid();
}
uid_t nobody() {
  return 65534;
}

INSTANTIATE_TEST_SUITE_P(Folders, RecorderFolders,
                         ::testing::Values(FolderCase{"OwnFolderWithASpace", ownFolder, me},
                                           FolderCase{"FolderOfAnotherUser", othersFolder, nobody},
                                           FolderCase{"FolderOnAnotherFilesystem", otherFilesystem,
                                                      me}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recorder, TheLibrarysStartCancelStartThenStopLeavesOneReport) {
  // What every start sequence of the library runs, back to back.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-start", "CPU", "-start", "GPU"}, {"-cancel"}, {"-start", "CPU", "-start", "GPU"}}) {
    const auto result = recorder(step);
    ASSERT_EQ(result.code, 0) << step[0] << ": " << result.describe();
  }
  const auto facts = statusFacts();
  burnCpu(100ms);
  const auto stop = recorder({"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  EXPECT_EQ(namesIn(work_), (std::vector<std::string>{"Report.etl", "Report.etl.notes.txt"}));
  expectReadableReport(work_ / "Report.etl");
  // The GPU profile either names its tracepoints or says why it has none.
  const std::string notes = readFile(work_ / "Report.etl.notes.txt");
  EXPECT_NE(notes.find("GPU: "), std::string::npos) << notes;
  // The cancelled recording left nothing in the spool.
  ASSERT_FALSE(facts.dataDir.empty());
  for (const auto& entry : fs::directory_iterator(facts.dataDir.parent_path()))
    ADD_FAILURE() << "left in the spool: " << entry.path();
}

TEST_F(Recorder, CommandsInTheWrongStateAreRefused) {
  struct Case {
    bool recording;
    std::vector<std::string> arguments;
    int code;
    const char* message;
  };
  const std::vector<Case> cases{
      {false,
       {"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"},
       4,
       "no recording is in progress"},
      {false, {"-stop", (work_ / "Report.etl").string()}, 4, "no recording is in progress"},
      {false, {"-cancel"}, 4, "no recording is in progress"},
      {true, {"-start", "CPU"}, 3, "a recording is already in progress"},
      {true, {"-start", "DiskIO"}, 3, "a recording is already in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.recording ? " while recording" : " with none"));
    if (c.recording) {
      ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
    }
    const auto result = recorder(c.arguments);
    EXPECT_EQ(result.code, c.code) << result.describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (c.recording) {
      // The recording in progress goes on untouched.
      EXPECT_EQ(recorder({"-status"}).code, 0);
      EXPECT_EQ(recorder({"-cancel"}).code, 0);
    }
    EXPECT_TRUE(fs::is_empty(work_));
  }
}

TEST_F(Recorder, ConcurrentCommandsAreSerialised) {
  constexpr int kRacers = 4;
  auto race = [](const std::vector<std::string>& arguments) {
    std::vector<std::unique_ptr<ProgramRun>> racers;
    std::vector<std::string> argv{kRecorder};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    for (int i = 0; i < kRacers; ++i)
      racers.push_back(std::make_unique<ProgramRun>(argv));
    std::map<int, int> codes;
    for (auto& racer : racers)
      ++codes[finish(*racer).code];
    return codes;
  };
  EXPECT_EQ(race({"-start", "CPU"}), (std::map<int, int>{{0, 1}, {3, kRacers - 1}}));
  EXPECT_EQ(liveRecorderPerfs().size(), 1u);
  EXPECT_EQ(race({"-cancel"}), (std::map<int, int>{{0, 1}, {4, kRacers - 1}}));
}

TEST_F(Recorder, StopKilledMidwayThenCancelLeavesNothing) {
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const auto facts = statusFacts();
  ASSERT_GT(facts.perfPid, 0);
  const fs::path state = facts.stateDir / "recording";
  ProgramRun stop({kRecorder, "-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
  // Killed once it has told perf to end, while perf is still writing.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (readFile(state).find("phase=stopping") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stop never asked perf to end";
    std::this_thread::sleep_for(1ms);
  }
  stop.kill();
  stop.finish();

  const auto cancel = recorder({"-cancel"});
  EXPECT_EQ(cancel.code, 0) << cancel.describe();
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::is_empty(work_)) << "beside the report: " << namesIn(work_).size() << " files";
  EXPECT_TRUE(processGone(facts.perfPid));
  EXPECT_EQ(recorder({"-status"}).code, 4);
}

TEST_F(Recorder, PerfThatEndedOnItsOwnIsReportedByStatusAndStop) {
  // Interrupted, perf writes out what it holds and the stop places it. Killed
  // in memory mode, its rings are gone; killed in file mode, its file lacks
  // only the closing sections, and the stop repairs and places it. Every
  // stop says perf ended early.
  struct Case {
    const char* what;
    std::vector<std::string> start;
    int signal;
    const char* stopSays;
    std::vector<std::string> placed;
    const char* notesSay;
  };
  const std::vector<Case> cases{
      {"memory mode, killed", {"-start", "CPU"}, SIGKILL, "the recording was lost", {}, ""},
      {"memory mode, interrupted",
       {"-start", "CPU"},
       SIGINT,
       "the report holds what it recorded until then",
       {"Report.etl", "Report.etl.notes.txt"},
       "Coverage: memory mode"},
      {"file mode, killed",
       {"-start", "CPU", "-filemode", "-reserve", "1"},
       SIGKILL,
       "the report holds what it recorded until then",
       {"Report.etl", "Report.etl.notes.txt"},
       "perf did not finish its data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = recorder(c.start);
    ASSERT_EQ(start.code, 0) << start.describe();
    const auto facts = statusFacts();
    ASSERT_GT(facts.perfPid, 0);
    burnCpu(300ms);
    // Adopted by this process once the start exited: ended and reaped here.
    ASSERT_EQ(::kill(facts.perfPid, c.signal), 0);
    ::waitpid(facts.perfPid, nullptr, 0);

    const auto status = recorder({"-status"});
    EXPECT_EQ(status.code, 7) << status.describe();
    EXPECT_NE(status.out.find("ended on its own"), std::string::npos) << status.out;
    // The warden held perf by a handle and says how it ended.
    if (c.signal == SIGKILL) {
      EXPECT_NE(status.out.find("killed by signal 9 (SIGKILL)"), std::string::npos) << status.out;
    }
    EXPECT_EQ(status.out.find("-stop PATH places") != std::string::npos, !c.placed.empty())
        << status.out;
    const auto stop = recorder({"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
    EXPECT_EQ(stop.code, 7) << stop.describe();
    EXPECT_NE(stop.err.find(c.stopSays), std::string::npos) << stop.err;
    EXPECT_EQ(namesIn(work_), c.placed);
    if (!c.placed.empty()) {
      expectReadableReport(work_ / "Report.etl");
      const std::string notes = readFile(work_ / "Report.etl.notes.txt");
      EXPECT_NE(notes.find("ended on its own"), std::string::npos) << notes;
      EXPECT_NE(notes.find(c.notesSay), std::string::npos) << notes;
    }
    EXPECT_EQ(recorder({"-status"}).code, 4);
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
}

TEST_F(Recorder, AMemoryRecordingLongerThanItsRingKeepsTheLastSpanWithNames) {
  // Runs throughout; starts and ends early (its records are overwritten);
  // starts and ends inside the part the rings keep.
  const pid_t throughout = namedBurner("ovk-throughout", 60s);
  const auto start = recorder({"-start", "CPU", "-buffersize", "1"});
  ASSERT_EQ(start.code, 0) << start.describe();
  EXPECT_NE(start.out.find("memory mode: a ring of 1 MiB per CPU"), std::string::npos) << start.out;
  const auto status = recorder({"-status"});
  EXPECT_NE(status.out.find("memory mode"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("ends by itself at"), std::string::npos) << status.out;
  const pid_t early = namedBurner("ovk-early", 300ms);
  ::waitpid(early, nullptr, 0);
  // Several megabytes on every CPU: more than the 1 MiB rings hold.
  fillEveryCpu(4s);
  const pid_t inside = namedBurner("ovk-inside", 500ms);
  ::waitpid(inside, nullptr, 0);
  const fs::path report = work_ / "Report.etl";
  const auto stop = recorder({"-stop", report.string(), "-skipPdbGen"});
  ::kill(throughout, SIGKILL);
  ::waitpid(throughout, nullptr, 0);
  ASSERT_EQ(stop.code, 0) << stop.describe();
  expectReadableReport(report);

  const std::string notes = readFile(work_ / "Report.etl.notes.txt");
  EXPECT_NE(notes.find("Coverage: memory mode, a ring of 1 MiB per CPU"), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("The rings wrapped on"), std::string::npos) << notes;
  EXPECT_TRUE(notes.find(" are unnamed: ") != std::string::npos ||
              notes.find("Every sample is named") != std::string::npos)
      << notes;
  const auto comms = run({perfPath(), "script", "-F", "comm", "-i", report.string()});
  ASSERT_EQ(comms.code, 0) << comms.err.substr(0, 1000);
  EXPECT_NE(comms.out.find("ovk-throughout"), std::string::npos);
  EXPECT_NE(comms.out.find("ovk-inside"), std::string::npos);
  EXPECT_EQ(comms.out.find("ovk-early"), std::string::npos) << "older than the kept part";
}

// A steady load the start can measure: a thread with a deep stack on every
// CPU, each pinned to its own, from before the start until the stop.
class SteadyLoad {
public:
  SteadyLoad() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed))
        threads_.emplace_back([this, cpu] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          ::sched_setaffinity(0, sizeof one, &one);
          ++running_;
          spin(120);
        });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running_ < threads_.size() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  ~SteadyLoad() {
    stop_ = true;
    for (auto& thread : threads_)
      thread.join();
  }
  bool steady() const { return running_ == threads_.size(); }

private:
  int spin(int depth) {
    if (depth > 0)
      return spin(depth - 1) + 1;
    volatile unsigned long sink = 0;
    while (!stop_)
      for (int i = 0; i < 1000; ++i)
        sink = sink + static_cast<unsigned long>(i);
    return 0;
  }
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> stop_{false};
};

// The span the start tells comes from the rate the recording's first second
// took, and on a steady load it is the span the report covers.
TEST_F(Recorder, TheSpanToldAtTheStartIsTheOneTheReportCovers) {
  SteadyLoad load;
  ASSERT_TRUE(load.steady()) << "the load's threads did not all start";
  const auto start = recorder({"-start", "CPU", "-buffersize", "2"});
  ASSERT_EQ(start.code, 0) << start.describe();
  if (start.out.find("not measured") != std::string::npos) {
    recorder({"-cancel"});
    GTEST_SKIP() << "the start could not measure the rate here: " << start.out;
  }
  std::smatch told;
  ASSERT_TRUE(std::regex_search(start.out, told,
                                std::regex("about the last ([0-9]+) s at the rate measured over")))
      << start.out;
  // Long enough for every ring to wrap twice, bounded whatever the start said.
  const auto estimate = std::chrono::seconds(std::stoi(told[1].str()));
  std::this_thread::sleep_for(std::clamp<std::chrono::seconds>(3 * estimate, 3s, 20s));
  const fs::path report = work_ / "Report.etl";
  const auto stop = recorder({"-stop", report.string(), "-skipPdbGen"});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  const std::string notes = readFile(work_ / "Report.etl.notes.txt");
  std::smatch estimated, covered;
  ASSERT_TRUE(
      std::regex_search(notes, estimated, std::regex("the start estimated the last ([0-9.]+) s")))
      << notes;
  ASSERT_TRUE(std::regex_search(notes, covered,
                                std::regex("every CPU's samples cover the last ([0-9.]+) s")))
      << notes;
  const double first = std::stod(estimated[1].str()), last = std::stod(covered[1].str());
  EXPECT_NEAR(first, last, 0.2 * last) << notes;
}

TEST_F(Recorder, ARecordingNobodyStopsEndsCleanlyAndTheStopPlacesIt) {
  // The spool's file system: where the free space is watched.
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const fs::path spool = statusFacts().dataDir.parent_path();
  ASSERT_EQ(recorder({"-cancel"}).code, 0);
  // The reserve is set from the free space read right before its start:
  // other programs write to the same disk, so a figure read earlier may
  // already be below it.
  const auto reserveJustBelowFree = [&spool]() -> std::string {
    struct statvfs space {};
    if (::statvfs(spool.c_str(), &space) != 0)
      return "0";
    const std::uint64_t freeMiB = space.f_bavail * space.f_frsize >> 20;
    return std::to_string(freeMiB > 256 ? freeMiB - 32 : 0);
  };
  struct Case {
    const char* what;
    std::vector<std::string> start;
    const char* says;
  };
  const std::vector<Case> cases{
      {"its lifetime ends", {"-start", "CPU", "-lifetime", "2"}, "at the end of its lifetime"},
      // Some megabytes of room above the reserve: file mode must stop
      // before perf fills them.
      {"the disk fills", {"-start", "CPU", "-filemode", "-reserve"}, "below the reserve of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.start;
    if (args.back() == "-reserve") {
      args.push_back(reserveJustBelowFree());
      ASSERT_NE(args.back(), "0") << "less than 256 MiB free beside the spool";
    }
    const auto start = recorder(args);
    ASSERT_EQ(start.code, 0) << start.describe();
    const auto facts = statusFacts();
    ASSERT_GT(facts.perfPid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!processGone(facts.perfPid)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording did not end";
      fillEveryCpu(200ms);
    }
    const auto status = recorder({"-status"});
    EXPECT_EQ(status.code, 7) << status.describe();
    EXPECT_NE(status.out.find(c.says), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("-stop PATH places"), std::string::npos) << status.out;
    const auto stop = recorder({"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
    EXPECT_EQ(stop.code, 7) << stop.describe();
    expectReadableReport(work_ / "Report.etl");
    EXPECT_NE(readFile(work_ / "Report.etl.notes.txt").find(c.says), std::string::npos);
    EXPECT_EQ(recorder({"-status"}).code, 4);
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
}

TEST_F(Recorder, StartClearsWhatADeadRecordingLeft) {
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const auto facts = statusFacts();
  ASSERT_GT(facts.perfPid, 0);
  ASSERT_EQ(::kill(facts.perfPid, SIGKILL), 0);
  ::waitpid(facts.perfPid, nullptr, 0);

  const auto start = recorder({"-start", "CPU"});
  EXPECT_EQ(start.code, 0) << start.describe();
  EXPECT_NE(start.err.find("cleared"), std::string::npos) << start.err;
  EXPECT_FALSE(fs::exists(facts.dataDir));
  EXPECT_EQ(recorder({"-status"}).code, 0);
  EXPECT_EQ(recorder({"-cancel"}).code, 0);
}

TEST_F(Recorder, APidThatNamesAnotherProcessIsNotTakenForPerf) {
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const auto facts = statusFacts();
  ASSERT_EQ(recorder({"-cancel"}).code, 0);
  // A state whose perf pid now belongs to an unrelated process (here, a
  // child of this test): start and cancel must neither refuse because of it
  // nor kill it.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ofstream(facts.stateDir / "recording")
      << "ovk-recorder-state=1\nphase=recording\nperf-pid=" << other
      << "\nperf-start-ticks=1\nboot-id="
      << readFile("/proc/sys/kernel/random/boot_id").substr(0, 36)
      << "\nrecording=rec-AAAAAA\nstarted-at=0\n";
  const auto start = recorder({"-start", "CPU"});
  EXPECT_EQ(start.code, 0) << start.describe();
  EXPECT_EQ(recorder({"-cancel"}).code, 0);
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the unrelated process was killed";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// One event of `perf script -F pid,comm,ip,sym`: its process, the name perf
// gives it, and the functions on its stack.
struct ScriptEvent {
  pid_t pid = 0;
  std::string comm;
  std::string stack;
};

std::vector<ScriptEvent> scriptEvents(const std::string& script) {
  std::vector<ScriptEvent> events;
  std::istringstream lines(script);
  const std::regex head("^\\s*(.*\\S)\\s+([0-9]+)\\s*$");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.empty())
      continue;
    if (line[0] == '\t' || line.compare(0, 4, "    ") == 0) {
      if (!events.empty())
        events.back().stack += line + "\n";
    } else if (std::regex_match(line, m, head)) {
      events.push_back({static_cast<pid_t>(std::stoi(m[2].str())), m[1].str(), {}});
    }
  }
  return events;
}

// hotspot's reader of perf data, where hotspot is installed.
std::string perfParserPath() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/libexec/hotspot-perfparser",
        "/usr/lib/aarch64-linux-gnu/libexec/hotspot-perfparser", "/usr/libexec/hotspot-perfparser"})
    if (::access(path, X_OK) == 0)
      return path;
  return {};
}

std::uint64_t statNumber(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(key + " *: *([0-9]+)")))
    return UINT64_MAX;
  return std::stoull(m[1].str());
}

TEST_F(Recorder, ReportsNameWhatRanBeforeAndDuringTheStartAndListItsBuildIds) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string perfParser = perfParserPath();
  for (const bool fileMode : {false, true}) {
    SCOPED_TRACE(fileMode ? "file mode" : "memory mode");
    // Running at the start: one to the end, one that ends before the stop
    // when this test ends it, so that however long the start takes (it
    // measures the rings' rate for a second) it is still running then.
    const pid_t before = namedBurner("ovk-before", 10s);
    const pid_t ended = namedBurner("ovk-ended", 10s);
    std::vector<std::string> start{"-start", "CPU"};
    if (fileMode)
      start.push_back("-filemode");
    const auto started = recorder(start);
    ASSERT_EQ(started.code, 0) << started.describe();
    // perf records from before the start returns: from here the recording
    // lasts long enough for the span of samples checked below.
    const auto recordedLongEnough = std::chrono::steady_clock::now() + 1500ms;
    // A short-lived child that starts and ends inside the recording.
    const pid_t during = namedBurner("ovk-during", 300ms);
    ::waitpid(during, nullptr, 0);
    std::this_thread::sleep_until(recordedLongEnough);
    ::kill(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    const fs::path report = work_ / "Report.etl";
    const auto stop = recorder({"-stop", report.string(), "-skipPdbGen"});
    ::kill(before, SIGKILL);
    ::waitpid(before, nullptr, 0);
    ASSERT_EQ(stop.code, 0) << stop.describe();

    const auto read =
        run({perfPath(), "report", "--stdio", "--sort", "comm,sym", "-i", report.string()});
    ASSERT_EQ(read.code, 0) << read.err.substr(0, 1000);
    for (const char* name : {"ovk-before", "ovk-ended", "ovk-during", "burnCpu"})
      EXPECT_NE(read.out.find(name), std::string::npos) << name << "\n" << read.out.substr(0, 3000);
    // Every sample of the processes that ended is named, and its own
    // frames resolve to the function it spent its time in.
    const auto script = run({perfPath(), "script", "-F", "pid,comm,ip,sym", "-i", report.string()});
    ASSERT_EQ(script.code, 0) << script.err.substr(0, 1000);
    const auto events = scriptEvents(script.out);
    for (const auto& [pid, name] :
         {std::pair{ended, "ovk-ended"}, std::pair{during, "ovk-during"}}) {
      std::size_t samples = 0, named = 0, symbolised = 0;
      for (const auto& event : events) {
        if (event.pid != pid)
          continue;
        ++samples;
        named += event.comm[0] != ':';
        symbolised += event.stack.find("burnCpu") != std::string::npos;
      }
      EXPECT_GT(samples, 10u) << name;
      // The goal is a share below one in a thousand over a workload; one
      // process's few hundred samples may miss one at its very start, where
      // perf's order of a CPU's sample and another's fork record is as close
      // as their clocks (seen once under ThreadSanitizer's slow fork).
      EXPECT_GE(named + 1, samples) << name;
      EXPECT_GT(symbolised, samples * 9 / 10) << name;
    }
    // The header's sample times are the real ones; perf report, perf script
    // and hotspot's reader count the same samples, and hotspot's finds every
    // record in time order.
    const auto header = run({perfPath(), "report", "--header-only", "-i", report.string()});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header.out, m,
                                  std::regex("time of first sample : ([0-9.]+)\n# time of last "
                                             "sample : ([0-9.]+)")))
        << header.out;
    EXPECT_GT(std::stod(m[1].str()), 0.0);
    EXPECT_GT(std::stod(m[2].str()), std::stod(m[1].str()) + 1.0);
    const auto stats = run({perfPath(), "report", "--stats", "-i", report.string()});
    const std::uint64_t reported = statNumber(stats.out, "SAMPLE events");
    const auto pids = run({perfPath(), "script", "-F", "pid", "-i", report.string()});
    EXPECT_EQ(reported,
              static_cast<std::uint64_t>(std::count(pids.out.begin(), pids.out.end(), '\n')))
        << stats.out;
    if (!perfParser.empty()) {
      const auto parsed = run({perfParser, "--input", report.string(), "--print-stats"});
      const std::string text = parsed.out + parsed.err;
      EXPECT_EQ(statNumber(text, "samples"), reported) << text.substr(0, 2000);
      EXPECT_EQ(statNumber(text, "samples time violations"), 0u) << text.substr(0, 2000);
      EXPECT_EQ(statNumber(text, "mmaps time violations"), 0u) << text.substr(0, 2000);
      EXPECT_EQ(text.find("Time order violation"), std::string::npos) << text.substr(0, 2000);
    }
    // The build ids come from the mmap records: the workload's binary is
    // listed though perf ran no build-id pass.
    const auto ids = run({perfPath(), "buildid-list", "-i", report.string()});
    ASSERT_EQ(ids.code, 0) << ids.err.substr(0, 1000);
    EXPECT_NE(ids.out.find(self), std::string::npos) << ids.out.substr(0, 3000);
    const std::string notes = readFile(work_ / "Report.etl.notes.txt");
    EXPECT_NE(notes.find("BPF programs: not tracked"), std::string::npos) << notes;
    EXPECT_TRUE(
        std::regex_search(notes, std::regex("\nCoverage: .* perf (lost|reported nothing lost)")))
        << notes;
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  if (perfParser.empty())
    GTEST_SKIP() << "hotspot's perfparser is not installed (Debian package hotspot): its reading "
                    "of the reports was not checked";
}

TEST_F(Recorder, DwarfCallGraphsReachTheCallerOfCodeWithoutFramePointers) {
  const auto start = recorder({"-start", "CPU", "-callgraph", "dwarf"});
  ASSERT_EQ(start.code, 0) << start.describe();
  EXPECT_NE(start.out.find("with dwarf,"), std::string::npos) << start.out;
  const auto sorted = run({OVK_NOFP_SORT_PATH, "1.5"});
  EXPECT_EQ(sorted.code, 0) << sorted.describe();
  const fs::path report = work_ / "Report.etl";
  const auto stop = recorder({"-stop", report.string(), "-skipPdbGen"});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  // Only the sort's samples are unwound: the whole machine's would take
  // perf minutes.
  const auto script = run({perfPath(), "script", "--comms", "ovk-nofp-sort", "-F",
                           "pid,comm,ip,sym", "-i", report.string()});
  ASSERT_EQ(script.code, 0) << script.err.substr(0, 1000);
  std::size_t inSort = 0, withCaller = 0;
  for (const auto& event : scriptEvents(script.out)) {
    if (event.comm != "ovk-nofp-sort" || event.stack.find("msort") == std::string::npos)
      continue;
    ++inSort;
    withCaller += event.stack.find("sort_chunk") != std::string::npos;
  }
  EXPECT_GT(inSort, 100u) << script.out.substr(0, 3000);
  const std::string notes = readFile(work_ / "Report.etl.notes.txt");
  EXPECT_NE(notes.find("Call graphs: dwarf,4096"), std::string::npos) << notes;
  // Every sample carries its registers and 4096 bytes of its stack.
  const auto header = run({perfPath(), "report", "--header-only", "-i", report.string()});
  EXPECT_NE(header.out.find("sample_stack_user = 4096"), std::string::npos) << header.out;
  // The program is linked statically (tests/recorder/CMakeLists.txt says
  // why perf's script loses a dynamic child's frames past the C library);
  // should perf still unwind none past qsort, that is perf's fault, not the
  // recording's.
  if (withCaller == 0)
    GTEST_SKIP() << "perf script unwound none of the " << inSort
                 << " samples in qsort past the C library";
  EXPECT_GT(withCaller, inSort / 2) << script.out.substr(0, 3000);
}

TEST_F(Recorder, OffCpuShowsTheStackWhereAThreadWaits) {
  const auto start = recorder({"-start", "CPU", "-start", "OffCPU", "-filemode"});
  ASSERT_EQ(start.code, 0) << start.describe();
  if (start.out.find("OffCPU: nothing") != std::string::npos) {
    recorder({"-cancel"});
    GTEST_SKIP() << "no scheduler tracepoints here: " << start.out;
  }
  std::thread waiter([] { ovkWaitsInHere(std::chrono::steady_clock::now() + 300ms); });
  waiter.join();
  const fs::path report = work_ / "Report.etl";
  const auto stop = recorder({"-stop", report.string(), "-skipPdbGen"});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  const std::string notes = readFile(work_ / "Report.etl.notes.txt");
  EXPECT_NE(notes.find("OffCPU: every context switch"), std::string::npos) << notes;

  const auto script =
      run({perfPath(), "script", "-F", "comm,tid,event,ip,sym", "-i", report.string()});
  ASSERT_EQ(script.code, 0) << script.err.substr(0, 1000);
  EXPECT_TRUE(stackOfEventNames(script.out, "sched:sched_switch", "ovkWaitsInHere"))
      << "no context switch out of ovkWaitsInHere";
  EXPECT_NE(script.out.find("sched:sched_waking"), std::string::npos) << "no wake-ups";
}

TEST_F(Recorder, StopWithoutSkipPdbGenPlacesTheSymbolArchive) {
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  burnCpu(100ms);
  const auto stop = recorder({"-stop", (work_ / "Report.etl").string()});
  ASSERT_EQ(stop.code, 0) << stop.describe();
  EXPECT_EQ(namesIn(work_),
            (std::vector<std::string>{"Report.etl", "Report.etl.notes.txt", "Report.etl.tar.bz2"}));
  // perf archive's layout: build-id links and the cached objects, among them
  // the kernel's symbols, the one object every system-wide trace hits.
  const auto list = run({"/bin/tar", "-t", "-j", "-f", (work_ / "Report.etl.tar.bz2").string()});
  ASSERT_EQ(list.code, 0) << list.describe().substr(0, 2000);
  EXPECT_NE(list.out.find(".build-id/"), std::string::npos);
  EXPECT_NE(list.out.find("[kernel.kallsyms]/"), std::string::npos);
  const std::string notes = readFile(work_ / "Report.etl.notes.txt");
  EXPECT_NE(notes.find("tar xf Report.etl.tar.bz2 -C ~/.debug"), std::string::npos) << notes;
}

TEST_F(Recorder, AReportPathThatCannotBeWrittenLosesNothing) {
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const auto bad = recorder({"-stop", (work_ / "missing" / "Report.etl").string(), "-skipPdbGen"});
  EXPECT_EQ(bad.code, 1) << bad.describe();
  EXPECT_NE(bad.err.find("does not exist; the recording goes on"), std::string::npos) << bad.err;
  const auto good = recorder({"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
  EXPECT_EQ(good.code, 0) << good.describe();
  EXPECT_TRUE(fs::exists(work_ / "Report.etl"));
}

// A name the user planted where the notes go costs the notes: the report is
// placed, and the link and what it leads to are left as they were.
TEST_F(Recorder, APlantedNotesLinkCostsOnlyTheNotes) {
  const fs::path target = work_ / "roots-file";
  std::ofstream(target) << "root's own\n";
  fs::create_symlink(target, work_ / "Report.etl.notes.txt");
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const auto stop = recorder({"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
  EXPECT_EQ(stop.code, 0) << stop.describe();
  EXPECT_NE(stop.err.find("the notes were not placed"), std::string::npos) << stop.err;
  expectReadableReport(work_ / "Report.etl");
  EXPECT_TRUE(fs::is_symlink(work_ / "Report.etl.notes.txt"));
  EXPECT_EQ(readFile(target), "root's own\n");
}

// A spool without room for the rings refuses the start, naming the spool and
// its free space, and -status repeats the recorder's words afterwards (the
// library keeps none of its output). The spool is a small tmpfs seen only by
// this test's processes.
TEST_F(Recorder, AFullSpoolRefusesTheStartNamingItsDisk) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "root's spool is /var/lib/ovk-recorder";
  ovk::test::PrivateTmpfs tmpfs("size=1m,mode=0700");
  if (!tmpfs.mounted())
    GTEST_SKIP() << tmpfs.whyNot();
  const std::string spool = "/var/lib/ovk-recorder";
  ::mkdir(spool.c_str(), 0700);
  ASSERT_EQ(::mount(tmpfs.path().c_str(), spool.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const auto start = recorder({"-start", "CPU"});
  const auto status = recorder({"-status"});
  ::umount2(spool.c_str(), MNT_DETACH);
  EXPECT_EQ(start.code, 1) << start.describe();
  EXPECT_NE(start.err.find("the spool " + spool + " has"), std::string::npos) << start.err;
  EXPECT_NE(start.err.find("free on its disk"), std::string::npos) << start.err;
  EXPECT_NE(status.out.find("the last start or stop said: not recording: the spool " + spool),
            std::string::npos)
      << status.out;
}

// The checks below need no recording of their own.

TEST(RecorderRefusals, BadArgumentsStartNothing) {
  becomeSubreaper();
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const std::vector<Case> cases{
      {{}, "no command given"},
      {{"-start"}, "-start needs a profile name"},
      {{"-start", "Heap"}, "unknown profile 'Heap' (known profiles: CPU, GPU, DiskIO, OffCPU)"},
      {{"-start", "CPU", "GPU"}, "unexpected argument 'GPU'"},
      {{"-stop"}, "-stop needs the path of the report file"},
      {{"-stop", "{OutputFileName}", "-skipPdbGen"}, "unfilled placeholder"},
      {{"-stop", "/tmp/r.etl", "-keep"}, "unexpected argument '-keep'"},
      {{"-cancel", "now"}, "unexpected argument 'now'"},
      {{"/start", "CPU"}, "unknown command '/start'"},
  };
  for (const auto& c : cases) {
    const auto result = recorder(c.arguments);
    EXPECT_EQ(result.code, 2) << result.describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_TRUE(liveRecorderPerfs().empty());
}

TEST(RecorderRefusals, MissingPerfNamesThePackage) {
  const auto result = recorder({"-start", "CPU"}, {{"PATH", "/nonexistent-ovk-dir"}});
  EXPECT_EQ(result.code, 5) << result.describe();
  EXPECT_NE(result.err.find("install linux-perf"), std::string::npos) << result.err;
}

TEST(RecorderRefusals, UnprivilegedUserGetsOneClearLine) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "switching to an unprivileged user needs root";
  int paranoid = 2;
  std::ifstream("/proc/sys/kernel/perf_event_paranoid") >> paranoid;
  if (paranoid <= 0)
    GTEST_SKIP() << "kernel.perf_event_paranoid is " << paranoid
                 << ": every user may record every CPU here";
  const std::string setpriv = "/usr/bin/setpriv";
  becomeSubreaper();
  if (::access(setpriv.c_str(), X_OK) != 0)
    GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // A copy that nobody may run, wherever the build tree is.
  const fs::path dir =
      fs::temp_directory_path() / ("ovk-recorder-nobody-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(kRecorder, dir / "wpr.exe");
  const auto result = run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                           (dir / "wpr.exe").string(), "-start", "CPU"},
                          {{"XDG_RUNTIME_DIR", std::nullopt}});
  fs::remove_all(dir);
  fs::remove_all("/tmp/ovk-recorder-65534");
  EXPECT_EQ(result.code, 6) << result.describe();
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("run the recorder elevated"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("sysctl kernel.perf_event_paranoid="), std::string::npos) << result.err;
  EXPECT_TRUE(liveRecorderPerfs().empty());
}

} // namespace
