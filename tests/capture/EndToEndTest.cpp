// ovk-capture as a user runs it: the real tool, the real recorder beside it
// as wpr.exe, real perf and the real 7za. Recording needs root and a kernel
// that lets perf sample every CPU; where either is missing the recording
// tests are skipped with the reason.
#include "HostileUser.h"
#include "PerfProbe.h"
#include "PrivateTmpfs.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "channel/Channel.h"
#include "channel/ProcessEventMessage.h"
#include "core/ProcessWatch.h"
#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ovk::test::ProgramRun;
using ovk::test::readFile;
using ovk::test::TempDir;
using ovk::test::waitForFile;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTool = OVK_CAPTURE_TOOL;
const std::string kCore = OVK_CAPTURE_CORE;
const std::string kHelper = OVK_CAPTURE_CHILD_HELPER;
// The helper's name as the kernel keeps it: 15 characters.
const std::string kHelperComm = fs::path(kHelper).filename().string().substr(0, 15);

// Processes named `comm`, from /proc.
std::vector<pid_t> processesNamed(const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string text = readFile(entry.path() / "comm");
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    if (text == comm)
      found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    result.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return result;
}

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

// Why this machine cannot record, or empty when it can.
std::string whyNoRecording() {
  if (::geteuid() != 0)
    return "recording the whole machine needs root";
  if (!fs::exists(fs::path(kTool).parent_path() / "wpr.exe"))
    return "the recorder is not beside the tool";
  if (const auto why = ovk::test::whyPerfCannotRecord())
    return "perf cannot record here: " + *why;
  return {};
}

const std::string kRecorder = (fs::path(kTool).parent_path() / "wpr.exe").string();

// The perf that the recorder says records, when one does.
std::optional<pid_t> recordingPerf() {
  ProgramRun status({kRecorder, "-status"});
  if (status.finish() != 0)
    return std::nullopt;
  const auto at = status.output.find("perf pid ");
  if (at == std::string::npos)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(status.output.substr(at + 9)));
}

// A perf that has ended but that its new parent has not reaped yet is gone
// as far as the tests care.
bool perfRuns(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = readFile(proc + "/stat");
  const auto state = stat.rfind(')');
  return readFile(proc + "/comm") == "perf\n" && state != std::string::npos &&
         state + 2 < stat.size() && stat[state + 2] != 'Z';
}

// Every capture a test starts carries this in its environment, and so do the
// recorder and the perf it starts: other perf processes on the machine (a
// developer's own, another suite's) are not the test's business.
std::string runMarker() {
  static int count = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// Processes named `comm` (perf only while it runs) that carry `marker`.
std::vector<pid_t> processesCarrying(const std::string& comm, const std::string& marker) {
  std::vector<pid_t> found;
  const std::string entry = std::string("OVK_CAPTURE_TEST_RUN=") + marker;
  for (const pid_t pid : processesNamed(comm)) {
    if (comm == "perf" && !perfRuns(pid))
      continue;
    const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::size_t at = 0;
    for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1)
      if (environment.compare(at, end - at, entry) == 0)
        found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> perfCarrying(const std::string& marker) {
  return processesCarrying("perf", marker);
}

class CaptureEndToEnd : public testing::Test {
protected:
  void SetUp() override {
    static const std::string why = whyNoRecording();
    if (!why.empty())
      GTEST_SKIP() << why;
    marker_ = runMarker();
    // One recording at a time per machine: wait (bounded) for one that
    // someone else is making to end.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (recordingPerf() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // What an earlier test's capture left for a stop to place (a test that
    // failed half-way) would make this capture refuse to start.
    ProgramRun status({kRecorder, "-status"});
    status.finish();
    if (status.output.find("-stop PATH places") != std::string::npos &&
        status.output.find("a recording is in progress") == std::string::npos) {
      ProgramRun cancel({kRecorder, "-cancel"});
      cancel.finish();
    }
  }
  void TearDown() override {
    if (IsSkipped())
      return;
    // Every perf that the test's capture started has ended with it.
    EXPECT_EQ(perfCarrying(marker_), std::vector<pid_t>{}) << "a perf outlived the capture";
  }
  /// The environment every capture of the test runs with, plus `more`.
  ovk::test::EnvironmentChanges environment(ovk::test::EnvironmentChanges more = {}) {
    more["OVK_CAPTURE_TEST_RUN"] = marker_;
    return more;
  }

  std::string marker_;
};

} // namespace

TEST_F(CaptureEndToEnd, AShortCaptureGivesAZipThatPerfReadsOwnedByTheUser) {
  TempDir dir("capture");
  const fs::path folder = dir / "my capture";
  const fs::path zip = dir / "my capture.zip";
  // As pkexec leaves it for an elevated instance: the user who asked, in a
  // folder of theirs, where the run makes the output folder and the ZIP with
  // their rights.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ProgramRun run({kTool, "--duration", "1", "--output", folder.string()},
                 {{"PKEXEC_UID", "65534"}});
  ASSERT_EQ(run.finish(), 0) << run.error;
  EXPECT_NE(run.output.find("ZIP: " + zip.string()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Busiest programs"), std::string::npos) << run.output;
  EXPECT_NE(run.error.find("recording: 0 s of 1 s"), std::string::npos) << run.error;

  for (const auto& path : {folder, folder / "Report.etl", folder / "recorder.log", zip})
    EXPECT_EQ(ownerOf(path), 65534u) << path;
  // The library's log: start, the start sequence's cancel and second start,
  // then the stop with the report path.
  const std::string log = readFile(folder / "recorder.log");
  EXPECT_NE(log.find("-start CPU -start GPU"), std::string::npos) << log;
  // The report path leads to the folder the run holds, whatever is renamed.
  EXPECT_NE(log.find("-stop \"/proc/"), std::string::npos) << log;
  EXPECT_NE(log.find("/Report.etl\" -skipPdbGen"), std::string::npos) << log;
  const std::string info = readFile(folder / "system-info.txt");
  for (const char* needed : {"profiles: CPU GPU", "kernel: Linux", "cpus: ", "perf: perf version",
                             "started: ", "stopped: ", "command line: "})
    EXPECT_NE(info.find(needed), std::string::npos) << needed << " in\n" << info;

  // What another machine gets: unpack the ZIP and read the report there.
  const fs::path unpacked = dir / "unpacked";
  ProgramRun unzip({"/usr/bin/env", "7za", "x", "-o" + unpacked.string(), zip.string()});
  ASSERT_EQ(unzip.finish(), 0) << unzip.error;
  for (const char* name : {"Report.etl", "recorder.log", "system-info.txt", "Report.folded.txt",
                           "profile.html", "profile.html.LICENSE.txt"})
    EXPECT_TRUE(fs::exists(unpacked / "my capture" / name)) << name;
  EXPECT_EQ(ownerOf(folder / "profile.html"), 65534u);
  ProgramRun report({"/usr/bin/env", "perf", "report", "--stdio", "--force", "--input",
                     (unpacked / "my capture" / "Report.etl").string(), "--sort", "comm"});
  ASSERT_EQ(report.finish(), 0) << report.error;
  EXPECT_NE(report.output.find("# Samples: "), std::string::npos) << report.output.substr(0, 500);
}

namespace {

// perf report's sample count per event, from its section headers and the
// sample column of its rows.
std::map<std::string, std::uint64_t> perfReportCounts(const fs::path& report) {
  ProgramRun run({"/usr/bin/env", "perf", "report", "--stdio", "--force", "--input",
                  report.string(), "--sort", "comm", "--show-nr-samples", "--no-children",
                  "--call-graph=none"});
  EXPECT_EQ(run.finish(), 0) << run.error;
  std::map<std::string, std::uint64_t> counts;
  std::string event;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const auto named = line.find(" of event '");
    if (line.rfind("# Samples: ", 0) == 0 && named != std::string::npos) {
      event = line.substr(named + 11, line.rfind('\'') - named - 11);
      continue;
    }
    std::istringstream row(line);
    std::string share;
    std::uint64_t samples = 0;
    if (!event.empty() && line[0] != '#' && row >> share >> samples && share.back() == '%')
      counts[event] += samples;
  }
  return counts;
}

std::string lineWith(const std::string& text, const std::string& part) {
  const auto at = text.find(part);
  if (at == std::string::npos)
    return {};
  const auto start = text.rfind('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     text.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
}

// The number right before `after` (and right after `before`, when given) in
// `text`, or -1 when there is none.
long countBefore(const std::string& text, const std::string& after,
                 const std::string& before = {}) {
  for (std::size_t at = text.find(after); at != std::string::npos; at = text.find(after, at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
      --start;
    if (start == at ||
        (!before.empty() && (start < before.size() ||
                             text.compare(start - before.size(), before.size(), before) != 0)))
      continue;
    return std::stol(text.substr(start, at - start));
  }
  return -1;
}

} // namespace

// The command comes first: the summary opens with it (its processes as the
// capture followed them, its exit status, its hottest function) and so does
// the page; a program of many threads is one program, and each event is
// counted apart, as perf report counts it.
TEST_F(CaptureEndToEnd, ACommandIsRecordedFirstAndForAsLongAsItRuns) {
  TempDir dir("capture");
  const std::string helper = kHelper;
  const std::string script =
      "'" + helper + "' threads 6 1.5 & '" + helper + "' burn 1.5 0; wait; exit 7";
  ProgramRun run({kTool, "--profiles", "CPU OffCPU", "--no-zip", "--output", (dir / "out").string(),
                  "--", "/bin/sh", "-c", script},
                 environment());
  // The command's own status is the tool's, and said apart from the tool's
  // own codes.
  ASSERT_EQ(run.finish(), 7) << run.error;
  EXPECT_NE(run.error.find("ovk-capture: recorded command exited 7\n"), std::string::npos)
      << run.error;
  EXPECT_NE(run.output.find("Recorded command: exit status 7"), std::string::npos) << run.output;
  const std::string summary = readFile(dir / "out" / "summary.txt");
  // The first section is the command's, with its three processes and its
  // hot function first.
  EXPECT_EQ(summary.rfind("The command: sh -c ", 0), 0u) << summary;
  // A leak-checking build adds a process of its own to each program at its
  // exit (the sanitizer's tracer, forked with the program's name), so the
  // counts are at least the processes the script starts.
  EXPECT_GE(countBefore(summary, " processes)\n  exit status 7, "), 3) << summary;
  const auto hottest = summary.find("Its hottest functions");
  ASSERT_NE(hottest, std::string::npos) << summary;
  EXPECT_NE(summary.substr(hottest, summary.find('\n', summary.find('\n', hottest) + 1) - hottest)
                .find("ovk_helper_burn"),
            std::string::npos)
      << summary;
  EXPECT_LT(hottest, summary.find("CPU (")) << summary;
  // Six busy threads, named each their own way, are one program of two
  // processes, with the threads beneath.
  EXPECT_GE(countBefore(summary, " processes)\n", "  " + std::string(kHelperComm) + " ("), 2)
      << summary;
  EXPECT_EQ(summary.find("  worker-1\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find(": worker-"), std::string::npos) << summary;
  // Each event apart, with perf report's counts.
  const auto counts = perfReportCounts(dir / "out" / "Report.etl");
  std::uint64_t cpu = 0;
  std::uint64_t switches = 0;
  for (const auto& [event, count] : counts) {
    if (event.rfind("cpu-clock", 0) == 0)
      cpu = count;
    if (event == "sched:sched_switch")
      switches = count;
  }
  ASSERT_GT(cpu, 0u) << run.output;
  EXPECT_NE(lineWith(summary, "CPU (").find(", " + std::to_string(cpu) + " samples): busy "),
            std::string::npos)
      << summary;
  EXPECT_NE(lineWith(summary, "Context switches (sched:sched_switch): ")
                .find(": " + std::to_string(switches) + " switches, "),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("idle "), std::string::npos);
  // The summary ends by saying where to look.
  EXPECT_NE(run.output.find("Flame graph: open profile.html in a browser"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Folded stacks: Report.folded.txt"), std::string::npos) << run.output;
  const std::string folded = readFile(dir / "out" / "Report.folded.txt");
  EXPECT_NE(folded.find(";ovk_helper_burn"), std::string::npos) << folded.substr(0, 2000);
  // The page opens on the command and its children, in time order.
  const std::string page = readFile(dir / "out" / "profile.html");
  const std::string first = "\"profiles\":[{\"type\":\"sampled\",\"name\":\"";
  const auto profiles = page.find(first);
  ASSERT_NE(profiles, std::string::npos);
  const std::string name = "The command and its children: sh -c '" + helper;
  EXPECT_EQ(page.compare(profiles + first.size(), name.size(), name), 0)
      << page.substr(profiles, 300);
  EXPECT_NE(page.find("\"name\":\"ovk_helper_burn\""), std::string::npos);
  // It says what the report covers, as the recorder's notes do.
  EXPECT_NE(page.find("The recorder's notes: Coverage: "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
  EXPECT_NE(run.error.find("recording while sh runs"), std::string::npos) << run.error;
  const std::string info = readFile(dir / "out" / "system-info.txt");
  EXPECT_NE(info.find("command outcome: exit status 7"), std::string::npos) << info;
}

// --pid puts a running program first as a command is, and the recording
// lasts until it ends.
TEST_F(CaptureEndToEnd, APidIsFollowedAndFirstUntilItsProgramEnds) {
  TempDir dir("capture");
  const fs::path done = dir / "done";
  ProgramRun program({kHelper, "burn-until", done.string()});
  ProgramRun run({kTool, "--profiles", "CPU", "--no-zip", "--output", (dir / "out").string(),
                  "--pid", std::to_string(program.pid())},
                 environment());
  // It burns while the capture records, for half a second of samples.
  ASSERT_TRUE(run.waitForError("recording while " + std::string(kHelperComm))) << run.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  { std::ofstream(done) << "done\n"; }
  ASSERT_EQ(run.finish(), 0) << run.error;
  EXPECT_EQ(program.finish(), 0);
  const std::string summary = readFile(dir / "out" / "summary.txt");
  // (A leak-checking build's tracer may count as a second process.)
  EXPECT_EQ(summary.rfind("The program: " + std::string(kHelperComm) + " (pid " +
                              std::to_string(program.pid()),
                          0),
            0u)
      << summary;
  // Its own CPU time, though a program that started before the recording
  // may show without its symbols.
  EXPECT_NE(summary.find("Its hottest functions (self, share of its "), std::string::npos)
      << summary;
  const std::string page = readFile(dir / "out" / "profile.html");
  EXPECT_NE(
      page.find("\"profiles\":[{\"type\":\"sampled\",\"name\":\"The program and its children: "),
      std::string::npos);
}

TEST_F(CaptureEndToEnd, CtrlCWhilePackingStopsTheArchiver) {
  TempDir dir("capture");
  // An archiver that never finishes: the helper as "7za" first on PATH.
  fs::create_directory(dir / "bin");
  fs::create_symlink(kHelper, dir / "bin" / "7za");
  const fs::path ready = dir / "archiver-pid";
  const fs::path folder = dir / "out";
  ProgramRun run({kTool, "--duration", "1", "--no-page", "--output", folder.string()},
                 environment({{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                              {"OVK_TEST_HELPER_ARG", ready.string()}}));
  ASSERT_TRUE(run.waitForError("packing the ZIP")) << run.error;
  EXPECT_TRUE(fs::exists(folder / "Report.folded.txt")) << "the stacks are folded before packing";
  EXPECT_FALSE(fs::exists(folder / "profile.html")) << "--no-page makes no page";
  ASSERT_TRUE(waitForFile(ready)) << run.error;
  const pid_t archiver = std::stoi(readFile(ready));
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 130) << run.error;
  EXPECT_NE(run.error.find("the archiver was stopped"), std::string::npos) << run.error;
  EXPECT_FALSE(fs::exists(dir / "out.zip")) << "no partial ZIP is left";
  EXPECT_TRUE(fs::exists(folder / "Report.etl")) << "the recording itself is kept";
  EXPECT_NE(::kill(archiver, 0), 0) << "the archiver is gone";
}

TEST_F(CaptureEndToEnd, ARecordingEndedByAnotherHostIsNotTakenForOurs) {
  TempDir dir("capture");
  const fs::path go = dir / "go";
  ProgramRun run(
      {kTool, "--no-zip", "--output", (dir / "out").string(), "--", kHelper, "await", go.string()},
      environment());
  ASSERT_TRUE(run.waitForError("recording while")) << run.error;
  // What another host's start sequence does: cancel, then start its own.
  ProgramRun cancel({kRecorder, "-cancel"});
  ASSERT_EQ(cancel.finish(), 0) << cancel.error;
  ProgramRun start({kRecorder, "-start", "CPU"});
  ASSERT_EQ(start.finish(), 0) << start.error;
  const auto theirs = recordingPerf();
  ASSERT_TRUE(theirs);
  std::ofstream(go) << "go";
  EXPECT_EQ(run.finish(), 1) << run.error;
  EXPECT_NE(run.error.find("this recording was ended by someone else"), std::string::npos)
      << run.error;
  EXPECT_FALSE(fs::exists(dir / "out" / "Report.etl")) << "their report is not taken for ours";
  EXPECT_EQ(recordingPerf(), theirs) << "their recording goes on";
  ProgramRun cleanUp({kRecorder, "-cancel"});
  EXPECT_EQ(cleanUp.finish(), 0) << cleanUp.error;
}

// The recorder's state file, from -status while a recording runs.
fs::path recorderStateFile() {
  ProgramRun status({kRecorder, "-status"});
  status.finish();
  const auto at = status.output.find("state: ");
  if (at == std::string::npos)
    return {};
  const auto end = status.output.find(',', at);
  return fs::path(status.output.substr(at + 7, end - at - 7)) / "recording";
}

// Waits (bounded) until the recorder's state file holds `text`.
bool awaitRecorderState(const fs::path& state, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (readFile(state).find(text) == std::string::npos) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The processes of the recorder beside the tool running "-stop" (other
// suites run recorders of their own by the same name).
std::vector<pid_t> recorderStops() {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path recorder = fs::canonical(kRecorder, ec);
  for (const pid_t pid : processesNamed("wpr.exe")) {
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != recorder)
      continue;
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string("\0-stop\0", 7)) != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

void expectReadableReport(const fs::path& report) {
  ProgramRun read({"/usr/bin/env", "perf", "report", "--stdio", "--force", "--input",
                   report.string(), "--sort", "comm"});
  ASSERT_EQ(read.finish(), 0) << read.error;
  EXPECT_NE(read.output.find("# Samples: "), std::string::npos) << read.output.substr(0, 500);
}

// The fallback folder a capture named in its message, if any.
std::optional<fs::path> rescuedFolder(const std::string& error) {
  const auto at = error.find("placed in ");
  if (at == std::string::npos)
    return std::nullopt;
  const auto end = error.find(" instead", at);
  return fs::path(error.substr(at + 10, end - at - 10));
}

// Ctrl-C keeps what was recorded, as perf does: the bundle is made and the
// tool exits with 130 after it, the summary saying so; a second Ctrl-C
// while the stop runs discards the recording instead.
TEST_F(CaptureEndToEnd, CtrlCKeepsTheRecordingAndASecondOneDiscardsIt) {
  TempDir dir("capture");
  {
    // A command that would wait two minutes for a file nobody makes.
    ProgramRun run({kTool, "--profiles", "CPU", "--no-page", "--output", (dir / "kept").string(),
                    "--", kHelper, "await", (dir / "never").string()},
                   environment());
    ASSERT_TRUE(run.waitForError("recording while")) << run.error;
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 130) << run.error;
    EXPECT_NE(run.error.find("stopping and keeping the recording"), std::string::npos) << run.error;
    expectReadableReport(dir / "kept" / "Report.etl");
    EXPECT_TRUE(fs::exists(dir / "kept.zip"));
    EXPECT_EQ(readFile(dir / "kept" / "summary.txt").rfind("Interrupted: SIGINT stopped", 0), 0u)
        << readFile(dir / "kept" / "summary.txt");
  }
  const fs::path folder = dir / "discarded";
  ProgramRun run({kTool, "--duration", "600", "--output", folder.string()}, environment());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  const auto perf = recordingPerf();
  ASSERT_TRUE(perf) << "the recorder records";
  EXPECT_EQ(perfCarrying(marker_), std::vector<pid_t>{*perf});
  const fs::path state = recorderStateFile();
  ASSERT_FALSE(state.empty());
  run.signal(SIGINT);
  // The second one comes while perf writes its data.
  ASSERT_TRUE(awaitRecorderState(state, "phase=stopping")) << run.error;
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 130) << run.error;
  EXPECT_FALSE(fs::exists(dir / "discarded.zip"));
  EXPECT_FALSE(perfRuns(*perf)) << "perf " << *perf << " still runs";
  // The discard travels to the root core while its stop runs; a stop that
  // has placed the report by the time it arrives (a slow, sanitized build)
  // keeps it, and the tool says where, rather than lose it.
  if (fs::exists(folder / "Report.etl")) {
    EXPECT_NE(run.error.find("the recording is in " + folder.string()), std::string::npos)
        << run.error;
    return;
  }
  EXPECT_NE(run.error.find("cancelled: the recording was discarded"), std::string::npos)
      << run.error;
  const auto log = lines(readFile(folder / "recorder.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(" -cancel"), std::string::npos) << "the last entry is the cancel";
}

TEST_F(CaptureEndToEnd, AStopKilledMidwayIsPlacedByTheRetry) {
  TempDir dir("capture");
  const fs::path folder = dir / "out";
  ProgramRun run({kTool, "--duration", "2", "--no-zip", "--output", folder.string()},
                 environment());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  const fs::path state = recorderStateFile();
  ASSERT_FALSE(state.empty());
  // Killed once it has asked perf to end, while perf writes its data.
  ASSERT_TRUE(awaitRecorderState(state, "phase=stopping")) << run.error;
  const auto stops = recorderStops();
  ASSERT_EQ(stops.size(), 1u);
  ::kill(stops[0], SIGKILL);
  EXPECT_EQ(run.finish(), 0) << run.error;
  expectReadableReport(folder / "Report.etl");
  const auto log = lines(readFile(folder / "recorder.log"));
  const auto stopsLogged = std::count_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find(" -stop ") != std::string::npos;
  });
  EXPECT_EQ(stopsLogged, 2) << "the stop, then its retry";
  const std::string text = readFile(folder / "recorder.log");
  EXPECT_LT(text.find("-start CPU -start GPU"), text.find(" -stop ")) << "nothing earlier lost";
}

TEST_F(CaptureEndToEnd, AFullOutputDiskAtTheStopGivesTheReportInAFallback) {
  ovk::test::PrivateTmpfs tmpfs("size=2m");
  if (!tmpfs.mounted())
    GTEST_SKIP() << tmpfs.whyNot();
  TempDir dir("capture");
  const fs::path folder = tmpfs / "out";
  ProgramRun run(
      {kTool, "--duration", "2", "--output", folder.string(), "--zip", (dir / "out.zip").string()},
      environment());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  const std::string logBefore = readFile(folder / "recorder.log");
  {
    // Everything left on the output folder's disk is taken.
    std::ofstream filler(tmpfs / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
      filler.flush();
  }
  EXPECT_EQ(run.finish(), 0) << run.error;
  const auto rescued = rescuedFolder(run.error);
  ASSERT_TRUE(rescued) << run.error;
  EXPECT_EQ(rescued->parent_path(), "/var/tmp") << run.error;
  expectReadableReport(*rescued / "Report.etl");
  EXPECT_TRUE(fs::exists(dir / "out.zip"));
  EXPECT_NE(readFile(folder / "recorder.log").find(logBefore), std::string::npos)
      << "nothing earlier in the log is lost";
  fs::remove_all(*rescued);
}

TEST_F(CaptureEndToEnd, APerfThatEndedOnItsOwnGivesAReportOfWhatItWrote) {
  // Killed outright in file mode, perf leaves a file the recorder repairs;
  // ended by a signal in memory mode, it writes its rings out.
  const struct {
    const char* what;
    const char* mode;
    int signal;
  } cases[] = {{"file mode, killed", "--file-mode", SIGKILL},
               {"memory mode, terminated", "--no-zip", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("capture");
    const fs::path folder = dir / "out";
    ProgramRun run({kTool, "--duration", "600", c.mode, "--no-zip", "--output", folder.string()},
                   environment());
    ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
    const auto perf = recordingPerf();
    ASSERT_TRUE(perf);
    ::kill(*perf, c.signal);
    // The capture sees its perf end and places what it wrote.
    EXPECT_EQ(run.finish(), 0) << run.error;
    EXPECT_NE(run.error.find("the recording ended before the stop"), std::string::npos)
        << run.error;
    expectReadableReport(folder / "Report.etl");
    EXPECT_NE(readFile(folder / "Report.etl.notes.txt").find("ended on its own"),
              std::string::npos);
    EXPECT_NE(readFile(folder / "recorder.log").find("-start CPU -start GPU"), std::string::npos);
  }
}

// Killed in memory mode, perf takes its rings with it: the capture says the
// recording was lost and names the signal, not another host.
TEST_F(CaptureEndToEnd, APerfKilledInMemoryModeIsNamedWithItsSignal) {
  // perf is adopted here once the recorder's start has exited, and reaped
  // here, as init would.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir("capture");
  ProgramRun run({kTool, "--duration", "600", "--no-zip", "--output", (dir / "out").string()},
                 environment());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  const auto perf = recordingPerf();
  ASSERT_TRUE(perf);
  ASSERT_EQ(::kill(*perf, SIGKILL), 0);
  ::waitpid(*perf, nullptr, 0);
  EXPECT_EQ(run.finish(), 1) << run.error;
  EXPECT_NE(run.error.find("the recording was lost"), std::string::npos) << run.error;
  EXPECT_NE(run.error.find("killed by signal 9 (SIGKILL)"), std::string::npos) << run.error;
  EXPECT_EQ(run.error.find("someone else"), std::string::npos) << run.error;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The bundle folders (not their ZIPs) in a flight's output folder, sorted.
std::vector<std::string> bundlesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_directory())
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The root core's child of the capture `capture`, by its program.
std::optional<pid_t> coreOf(pid_t capture) {
  const std::string id = std::to_string(capture);
  std::istringstream children(readFile("/proc/" + id + "/task/" + id + "/children"));
  for (pid_t child = 0; children >> child;) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == fs::canonical(kCore))
      return child;
  }
  return std::nullopt;
}

// The machine's administrator ends the root core (SIGTERM, as a shutdown
// does): it stops and keeps the recording, and the capture takes that stop
// as its own: a recording ends as one that SIGTERM interrupted, its report
// read and packed; a flight names where the report went, also when it had
// just asked the core for a snapshot (the core, stopped meanwhile, finds
// the request and its end at once); none calls it a word out of turn.
TEST_F(CaptureEndToEnd, ACoreEndedByTheAdministratorKeepsTheRecordingAndSaysWhy) {
  const char* flightEnded =
      "the flight ended with its root core, which stopped the recording: the report is in ";
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* running;
    bool snapshotAsked;
    int status;
    const char* said;
  } cases[] = {
      {"a recording", {"--duration", "600"}, "recording: ", false, 128 + SIGTERM, "Folder: "},
      {"a flight", {"--flight", "--no-page"}, "Ctrl-C ends the flight", false, 1, flightEnded},
      {"a flight asking for a snapshot",
       {"--flight", "--no-page", "--no-zip"},
       "Ctrl-C ends the flight",
       true,
       1,
       flightEnded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("capture");
    const fs::path folder = dir / "out";
    std::vector<std::string> arguments{kTool, "--output", folder.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ProgramRun run(arguments, environment());
    ASSERT_TRUE(run.waitForError(c.running)) << run.error;
    const auto core = coreOf(run.pid());
    ASSERT_TRUE(core) << "no core beside the capture";
    if (c.snapshotAsked) {
      ASSERT_EQ(::kill(*core, SIGSTOP), 0);
      ASSERT_EQ(::kill(*core, SIGTERM), 0);
      ASSERT_EQ(::kill(run.pid(), SIGUSR1), 0);
      // The bundle's folder is made just before the request is sent.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (bundlesIn(folder).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(bundlesIn(folder).empty()) << "no snapshot was asked for";
      ASSERT_EQ(::kill(*core, SIGCONT), 0);
    } else {
      ASSERT_EQ(::kill(*core, SIGTERM), 0);
    }
    EXPECT_EQ(run.finish(), c.status) << run.error;
    EXPECT_NE(run.error.find("the capture's root core was asked to end (SIGTERM)"),
              std::string::npos)
        << run.error;
    for (const char* wrong : {"out of turn", "placed no report", "ended during"})
      EXPECT_EQ(run.error.find(wrong), std::string::npos) << run.error;
    EXPECT_NE((run.output + run.error).find(c.said), std::string::npos) << run.output << run.error;
    expectReadableReport(folder / "Report.etl");
    if (c.status != 1) {
      EXPECT_TRUE(fs::exists(dir / "out.zip"));
      EXPECT_EQ(readFile(folder / "summary.txt").rfind("Interrupted: SIGTERM stopped", 0), 0u);
    }
    EXPECT_FALSE(recordingPerf()) << "the recording outlived its core";
  }
}

// A spool without room for the rings: the capture repeats the recorder's
// own words, which name the spool's disk and its free space. The spool is a
// small tmpfs that only this test's processes see.
TEST_F(CaptureEndToEnd, AFullSpoolIsNamedInTheRecordersOwnWords) {
  ovk::test::PrivateTmpfs tmpfs("size=1m,mode=0700");
  if (!tmpfs.mounted())
    GTEST_SKIP() << tmpfs.whyNot();
  const std::string spool = "/var/lib/ovk-recorder";
  ::mkdir(spool.c_str(), 0700);
  ASSERT_EQ(::mount(tmpfs.path().c_str(), spool.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  TempDir dir("capture");
  ProgramRun run({kTool, "--duration", "1", "--no-zip", "--output", (dir / "out").string()},
                 environment());
  const int status = run.finish();
  ::umount2(spool.c_str(), MNT_DETACH);
  EXPECT_EQ(status, 1) << run.error;
  EXPECT_NE(run.error.find("not recording: the spool " + spool + " has"), std::string::npos)
      << run.error;
  EXPECT_NE(run.error.find("free on its disk"), std::string::npos) << run.error;
}

TEST_F(CaptureEndToEnd, AnOutputFolderDeletedMidRecordingLeavesNoPerfRunning) {
  TempDir dir("capture");
  const fs::path folder = dir / "out";
  ProgramRun run({kTool, "--duration", "2", "--no-zip", "--output", folder.string()},
                 environment());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  const auto perf = recordingPerf();
  ASSERT_TRUE(perf);
  fs::remove_all(folder);
  EXPECT_EQ(run.finish(), 0) << run.error;
  const auto rescued = rescuedFolder(run.error);
  ASSERT_TRUE(rescued) << run.error;
  expectReadableReport(*rescued / "Report.etl");
  EXPECT_NE(readFile(*rescued / "recorder.log").find(" -stop "), std::string::npos)
      << "the stop is logged where it placed the report";
  EXPECT_FALSE(perfRuns(*perf));
  fs::remove_all(*rescued);
}

TEST_F(CaptureEndToEnd, AKilledArchiverLeavesNoZip) {
  TempDir dir("capture");
  // An archiver that never finishes, killed from outside once it runs,
  // after it has begun the ZIP.
  fs::create_directory(dir / "bin");
  fs::create_symlink(kHelper, dir / "bin" / "7za");
  const fs::path ready = dir / "archiver-pid";
  const fs::path folder = dir / "out";
  ProgramRun run({kTool, "--duration", "1", "--output", folder.string()},
                 environment({{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                              {"OVK_TEST_HELPER_ARG", ready.string()}}));
  ASSERT_TRUE(waitForFile(ready)) << run.error;
  std::ofstream(dir / "out.zip") << "PK";
  ::kill(std::stoi(readFile(ready)), SIGKILL);
  EXPECT_EQ(run.finish(), 1) << run.error;
  EXPECT_NE(run.error.find("the partial ZIP was removed"), std::string::npos) << run.error;
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
  EXPECT_TRUE(fs::exists(folder / "Report.etl"));
}

TEST_F(CaptureEndToEnd, AFullZipDiskIsNamedAndLeavesNoZip) {
  ovk::test::PrivateTmpfs tmpfs("size=64k");
  if (!tmpfs.mounted())
    GTEST_SKIP() << tmpfs.whyNot();
  TempDir dir("capture");
  const fs::path zip = tmpfs / "out.zip";
  ProgramRun run(
      {kTool, "--duration", "1", "--output", (dir / "out").string(), "--zip", zip.string()},
      environment());
  EXPECT_EQ(run.finish(), 1) << run.error;
  EXPECT_NE(run.error.find("cannot write the ZIP " + zip.string() + ": No space left on device"),
            std::string::npos)
      << run.error;
  EXPECT_FALSE(fs::exists(zip)) << "no partial ZIP under the final name";
  EXPECT_TRUE(fs::exists(dir / "out" / "Report.etl"));
}

// A recording the capture did not start (the recorder run by hand, another
// host) is not the capture's to clear: it refuses, makes nothing, and names
// the commands that keep or discard it.
TEST_F(CaptureEndToEnd, ARecordingSomeoneElseStartedIsNamedAndLeftAlone) {
  TempDir dir("capture");
  ProgramRun start({kRecorder, "-start", "CPU"}, environment());
  ASSERT_EQ(start.finish(), 0) << start.error;
  const auto perf = recordingPerf();
  ASSERT_TRUE(perf);
  ProgramRun next({kTool, "--duration", "1", "--no-zip", "--output", (dir / "b").string()},
                  environment());
  EXPECT_EQ(next.finish(), 1) << next.error;
  EXPECT_NE(next.error.find("another recording is in progress"), std::string::npos) << next.error;
  EXPECT_NE(next.error.find(kRecorder + " -stop "), std::string::npos) << next.error;
  EXPECT_NE(next.error.find(kRecorder + " -cancel"), std::string::npos) << next.error;
  EXPECT_FALSE(fs::exists(dir / "b")) << "nothing made";
  EXPECT_TRUE(perfRuns(*perf));
  // The command it names ends the recording.
  ProgramRun stop({kRecorder, "-stop", (dir / "Report.etl").string(), "-skipPdbGen"});
  EXPECT_EQ(stop.finish(), 0) << stop.error;
  expectReadableReport(dir / "Report.etl");
  EXPECT_FALSE(perfRuns(*perf));
}

TEST_F(CaptureEndToEnd, UntilStoppedTheFirstCtrlCKeepsTheRecording) {
  TempDir dir("capture");
  const fs::path folder = dir / "out";
  ProgramRun run({kTool, "--until-stopped", "--no-zip", "--output", folder.string()},
                 environment());
  ASSERT_TRUE(run.waitForError("the report will hold about the last")) << run.error;
  ASSERT_TRUE(run.waitForError("recording until stopped")) << run.error;
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.error;
  EXPECT_NE(run.error.find("stopping and keeping the recording"), std::string::npos) << run.error;
  expectReadableReport(folder / "Report.etl");
}

// A copy of the helper under `name`, so that the kernel names its process so.
fs::path helperNamed(const fs::path& dir, const std::string& name) {
  const fs::path copy = dir / name;
  fs::copy_file(kHelper, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return copy;
}

// The whole machine's busy share since the /proc/stat text `before`.
double busyShareSince(const std::string& before) {
  const auto read = [](const std::string& text, unsigned long long(&fields)[8]) {
    std::istringstream line(text);
    std::string label;
    line >> label;
    for (auto& field : fields)
      line >> field;
  };
  unsigned long long a[8] = {}, b[8] = {};
  read(before, a);
  read(readFile("/proc/stat"), b);
  unsigned long long total = 0;
  for (int i = 0; i < 8; ++i)
    total += b[i] - a[i];
  const unsigned long long idle = b[3] - a[3] + b[4] - a[4];
  return total == 0 ? 0.0 : static_cast<double>(total - idle) / static_cast<double>(total);
}

std::string commsOf(const fs::path& report) {
  // --force: a bundle of an elevated run is the user's, which perf reads as
  // root only when told to.
  ProgramRun script(
      {ovk::test::perfPath(), "script", "--force", "-F", "comm", "-i", report.string()});
  script.finish();
  return script.output;
}

TEST_F(CaptureEndToEnd, AFlightSavesABundleOnEachTriggerKeepsTheNewestAndCtrlCEndsIt) {
  TempDir dir("flight");
  const fs::path folder = dir / "out";
  const fs::path one = helperNamed(dir.path(), "ovk-phase-one");
  const fs::path two = helperNamed(dir.path(), "ovk-phase-two");
  ProgramRun run({kTool, "--flight", "--keep", "2", "--no-page", "--output", folder.string()},
                 environment());
  ASSERT_TRUE(run.waitForError("saves a bundle; Ctrl-C ends the flight")) << run.error;

  ASSERT_EQ(ovk::test::runProgram({one.string(), "burn", "0.3", "0"}), 0);
  run.signal(SIGUSR1);
  ASSERT_TRUE(run.waitForError("bundle 1 (SIGUSR1): snapshot-001-")) << run.error;
  ASSERT_EQ(ovk::test::runProgram({two.string(), "burn", "0.3", "0"}), 0);
  // From another terminal of the same user.
  ProgramRun request({kTool, "--snapshot"});
  EXPECT_EQ(request.finish(), 0) << request.output << request.error;
  EXPECT_NE(request.output.find("saving bundle 2"), std::string::npos) << request.output;
  ASSERT_TRUE(run.waitForError("bundle 2 (ovk-capture --snapshot): snapshot-002-")) << run.error;
  // Another user may connect, and is told no.
  std::string whyNot;
  if (auto other = ovk::test::HostileUser::make(whyNot)) {
    const int asked = other->run(
        {"/usr/bin/python3", "-c",
         "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect('/run/ovk-capture/"
         "flight-0.sock')\ns.sendall(b'snapshot\\n')\nsys.exit(0 if s.recv(200).startswith(b'"
         "refused') else 1)"});
    EXPECT_EQ(asked, 0) << "another user's request was not refused";
    EXPECT_TRUE(run.waitForError("refused a snapshot request of uid")) << run.error;
  }

  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.error;
  EXPECT_NE(run.error.find("bundle 3 (Ctrl-C)"), std::string::npos) << run.error;
  // --keep 2: the first went when the third came.
  const auto bundles = bundlesIn(folder);
  ASSERT_EQ(bundles.size(), 2u) << run.error;
  EXPECT_EQ(bundles[0].rfind("snapshot-002-", 0), 0u);
  EXPECT_EQ(bundles[1].rfind("snapshot-003-", 0), 0u);
  for (const auto& bundle : bundles) {
    for (const char* file : {"Report.etl", "Report.etl.notes.txt", "summary.txt",
                             "Report.folded.txt", "system-info.txt", "recorder.log"})
      EXPECT_TRUE(fs::is_regular_file(folder / bundle / file)) << bundle << "/" << file;
    EXPECT_TRUE(fs::is_regular_file(folder / (bundle + ".zip"))) << bundle;
  }
  // The second holds the phase before it, named, and not the first phase,
  // which the first snapshot took.
  const std::string second = commsOf(folder / bundles[0] / "Report.etl");
  EXPECT_NE(second.find("ovk-phase-two"), std::string::npos);
  EXPECT_EQ(second.find("ovk-phase-one"), std::string::npos);
  EXPECT_EQ(commsOf(folder / bundles[1] / "Report.etl").find("ovk-phase-two"), std::string::npos);
  EXPECT_FALSE(recordingPerf()) << "the flight's recording ended with it";
}

TEST_F(CaptureEndToEnd, AFlightFiresOnACpuBurstNotWhileIdleAndWhenANamedProgramEnds) {
  TempDir dir("flight");
  const fs::path folder = dir / "out";
  const fs::path shortLived = helperNamed(dir.path(), "ovk-flt-exit");
  ProgramRun run({kTool, "--flight", "--no-zip", "--no-page", "--trigger", "cpu>95%:1s",
                  "--trigger", "exit:ovk-flt-exit", "--output", folder.string()},
                 environment());
  ASSERT_TRUE(run.waitForError("saves a bundle; Ctrl-C ends the flight")) << run.error;

  // Idle: nothing fires while the machine stays below the threshold (other
  // work on a shared machine may lift it: then only the burst is checked).
  const std::string idleFrom = readFile("/proc/stat");
  const bool firedIdle = run.waitForError("bundle 1 (cpu>", std::chrono::seconds(3));
  if (busyShareSince(idleFrom) < 0.9) {
    EXPECT_FALSE(firedIdle) << "the CPU trigger fired on an idle machine:\n" << run.error;
  }

  // A burst on every CPU until it fires.
  std::atomic<bool> burning{true};
  std::vector<std::thread> burners;
  for (unsigned cpu = 0; cpu < std::thread::hardware_concurrency(); ++cpu)
    burners.emplace_back([&burning] {
      volatile unsigned long sink = 0;
      while (burning.load())
        sink = sink + 1;
    });
  const bool fired = run.waitForError("(cpu>95% for 1 s): snapshot-", std::chrono::seconds(30));
  burning.store(false);
  for (auto& burner : burners)
    burner.join();
  EXPECT_TRUE(fired) << run.error;

  // A program that lives for milliseconds.
  ASSERT_EQ(ovk::test::runProgram({shortLived.string(), "print", "", "", "0"}), 0);
  EXPECT_TRUE(run.waitForError("(exit:ovk-flt-exit (pid ")) << run.error;
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.error;
  EXPECT_GE(bundlesIn(folder).size(), 3u) << run.error;
}

// A forgotten flight: its lifetime ends perf, and the stop places what perf
// wrote as the last bundle. The tool runs beside a core built for the tests
// alone, whose flights last OVK_SHORT_FLIGHT_SECONDS (the installed core
// has no such setting), copied into a folder of root's with the recorder.
TEST_F(CaptureEndToEnd, AForgottenFlightEndsAtItsLifetimeWithALastBundle) {
  TempDir dir("lifetime");
  const fs::path tools = dir / "tools";
  fs::create_directory(tools);
  fs::permissions(dir.path(), fs::perms(0755));
  fs::copy_file(kTool, tools / "ovk-capture");
  fs::copy_file(kRecorder, tools / "wpr.exe");
  fs::copy_file(OVK_SHORT_FLIGHT_CORE, tools / "ovk-capture-core");
  const fs::path phase = helperNamed(dir.path(), "ovk-last-phase");
  const fs::path folder = dir / "out";
  ProgramRun run({(tools / "ovk-capture").string(), "--flight", "--no-zip", "--no-page", "--output",
                  folder.string()},
                 environment());
  ASSERT_TRUE(run.waitForError("saves a bundle; Ctrl-C ends the flight")) << run.error;
  const auto perf = recordingPerf();
  ASSERT_TRUE(perf);
  ASSERT_EQ(ovk::test::runProgram({phase.string(), "burn", "0.3", "0"}), 0);
  ASSERT_TRUE(perfRuns(*perf)) << "the lifetime ended before the phase was recorded";
  // Nobody asks for anything: the lifetime ends it.
  EXPECT_EQ(run.finish(std::chrono::seconds(OVK_SHORT_FLIGHT_SECONDS + 90)), 0) << run.error;
  EXPECT_NE(run.error.find("the flight recording's perf ended"), std::string::npos) << run.error;
  EXPECT_NE(run.error.find("bundle 1 (the recording's end): snapshot-001-"), std::string::npos)
      << run.error;
  const auto bundles = bundlesIn(folder);
  ASSERT_EQ(bundles.size(), 1u) << run.error;
  const fs::path report = folder / bundles[0] / "Report.etl";
  expectReadableReport(report);
  EXPECT_NE(commsOf(report).find("ovk-last-phase"), std::string::npos);
  EXPECT_NE(readFile(folder / bundles[0] / "Report.etl.notes.txt").find("end of its lifetime"),
            std::string::npos);
  EXPECT_FALSE(recordingPerf()) << "the recorder holds nothing after the last bundle";
}

TEST(CaptureCommandLine, BadArgumentsExitWithStatusTwoAndOneLine) {
  TempDir dir("capture");
  std::ofstream(dir / "taken.zip") << "x";
  const std::vector<std::vector<std::string>> cases = {
      {"--duration", "soon"},
      {"--profiles", "CPU;GPU"},
      {"--bogus"},
      {"stray"},
      {"--zip", "a.zip", "--no-zip"},
      {"--", "ovk-no-such-program"},
      {"--output", (dir / "missing" / "out").string()},
      {"--zip", (dir / "taken.zip").string()},
      {"-C", (dir / "missing").string()},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run(argv, {}, dir.path().string());
    EXPECT_EQ(run.finish(), 2) << testing::PrintToString(args);
    EXPECT_EQ(run.output, "");
    ASSERT_EQ(lines(run.error).size(), 1u) << run.error;
    EXPECT_EQ(run.error.rfind("ovk-capture: ", 0), 0u) << run.error;
  }
  ProgramRun help({kTool, "--help"});
  EXPECT_EQ(help.finish(), 0);
  EXPECT_EQ(help.output.rfind("Usage: ovk-capture", 0), 0u) << help.output;
  ProgramRun version({kTool, "--version"});
  EXPECT_EQ(version.finish(), 0);
  EXPECT_EQ(version.output, "ovk-capture " OVK_PROJECT_VERSION "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1)
      << "nothing was made";
}

// pkexec and sudo write plain decimal ids of real accounts; anything else in
// their variables is someone's attempt at a plain root run, and refuses
// before anything is made or recorded.
TEST(CaptureCommandLine, OddUserIdsRefuseAndRecordNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the ids are read only by a root run";
  TempDir dir("capture");
  const std::vector<ovk::test::EnvironmentChanges> cases = {
      {{"PKEXEC_UID", "-1"}},
      {{"PKEXEC_UID", "+65534"}},
      {{"PKEXEC_UID", "65534abc"}},
      {{"PKEXEC_UID", "4294967295"}},
      {{"PKEXEC_UID", ""}},
      {{"SUDO_UID", "65534"}, {"SUDO_GID", "0"}},
      {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534x"}},
  };
  for (const auto& environment : cases) {
    ProgramRun run({kTool, "--output", (dir / "out").string(), "--", "/bin/sh", "-c",
                    "touch " + (dir / "ran").string()},
                   environment, dir.path().string());
    EXPECT_EQ(run.finish(), 1) << testing::PrintToString(environment) << run.error;
    EXPECT_NE(run.error.find("nothing was recorded"), std::string::npos) << run.error;
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was made, the command never ran";
  }
}

TEST(CaptureCommandLine, WithoutRightsItExplainsAndRelaunchesOnceOnly) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the unprivileged side needs root to drop its rights";
  TempDir dir("capture");
  fs::permissions(dir.path(), fs::perms::all);
  const std::vector<std::string> asNobody{"/usr/bin/env",  "setpriv",        "--reuid=65534",
                                          "--regid=65534", "--clear-groups", "--"};
  {
    std::vector<std::string> argv = asNobody;
    argv.push_back(kTool);
    ProgramRun run(argv, {}, dir.path().string());
    EXPECT_EQ(run.finish(), 3) << run.error;
    EXPECT_NE(run.error.find("needs administrator rights"), std::string::npos) << run.error;
    EXPECT_NE(run.error.find("--elevate"), std::string::npos) << run.error;
  }
  // With --elevate, through a stand-in pkexec that records what it was asked
  // to run and runs it, still without rights: the relaunch must not relaunch.
  fs::create_directory(dir / "bin");
  fs::create_symlink(kHelper, dir / "bin" / "pkexec");
  const fs::path log = dir / "pkexec.log";
  std::vector<std::string> argv = asNobody;
  for (const char* item : {"--elevate", "--profiles", "CPU", "--", "sh", "-c", "exit 0"})
    argv.push_back(item);
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(asNobody.size()), kTool);
  ProgramRun run(
      argv,
      {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}, {"OVK_TEST_HELPER_ARG", log.string()}},
      dir.path().string());
  EXPECT_EQ(run.finish(), 3) << run.error;
  EXPECT_NE(run.error.find("relaunching with administrator rights"), std::string::npos)
      << run.error;
  EXPECT_NE(run.error.find("not relaunching again"), std::string::npos) << run.error;
  const auto asked = lines(readFile(log));
  // What is relaunched is the root core alone, with nothing on its command
  // line but the relaunch's own switch.
  const std::vector<std::string> expected{kCore, "/Start", ""};
  EXPECT_EQ(asked, expected) << "exactly one relaunch, of the core";
}

TEST(CaptureCommandLine, WithoutPkexecTheElevationSaysSoAndHowToRunInstead) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the unprivileged side needs root to drop its rights";
  TempDir dir("capture");
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directory(dir / "bin");
  ProgramRun run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  kTool, "--elevate"},
                 {{"PATH", (dir / "bin").string()}}, dir.path().string());
  EXPECT_EQ(run.finish(), 3) << run.error;
  EXPECT_NE(run.error.find("pkexec is not installed (Debian package pkexec)"), std::string::npos)
      << run.error;
  EXPECT_NE(run.error.find("run ovk-capture as root instead"), std::string::npos) << run.error;
}

// The elevated capture against the user it works for, who owns the output
// folder and may do anything there: plant links, swap folders, make hard
// links. Root's files keep their bytes, owner and mode, and nothing of the
// recording is lost.
class CaptureBoundary : public CaptureEndToEnd {
protected:
  void SetUp() override {
    CaptureEndToEnd::SetUp();
    if (IsSkipped())
      return;
    if (auto made = ovk::test::HostileUser::make(whyNot_))
      user_.emplace(std::move(*made));
    if (!user_)
      GTEST_SKIP() << whyNot_;
    fs::permissions(dir_.path(), fs::perms(0755));
    home_ = user_->makeFolder(dir_.path(), "home");
    rootOnly_ = dir_ / "root-only";
    fs::create_directory(rootOnly_);
    fs::permissions(rootOnly_, fs::perms(0700));
    secret_ = rootOnly_ / "secret";
    std::ofstream(secret_) << "root's own";
    fs::permissions(secret_, fs::perms(0600));
    before_ = ovk::test::FileSnapshot::of(secret_);
    folderBefore_ = ovk::test::FileSnapshot::of(rootOnly_);
  }
  void expectRootsFilesUntouched() {
    EXPECT_EQ(ovk::test::FileSnapshot::of(secret_), before_);
    EXPECT_EQ(ovk::test::FileSnapshot::of(rootOnly_), folderBefore_);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rootOnly_))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  }
  ovk::test::EnvironmentChanges asked(ovk::test::EnvironmentChanges more = {}) {
    more["PKEXEC_UID"] = std::to_string(user_->uid);
    return environment(more);
  }
  uid_t ownerOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
  }

  TempDir dir_{"boundary"};
  std::string whyNot_;
  std::optional<ovk::test::HostileUser> user_;
  fs::path home_, rootOnly_, secret_;
  ovk::test::FileSnapshot before_, folderBefore_;
};

// Folders the run must not take: one the user filled with links to root's
// files first, one of root's own (say /usr/local/sbin), and a ZIP in a
// folder of root's. Each fails with the reason, and root's files stay.
// The tool in a folder the user may write, with a recorder of theirs planted
// beside it: neither the library's launch nor the tool's own -status runs
// it as root.
TEST_F(CaptureBoundary, ARecorderPlantedBesideTheToolNeverRunsAsRoot) {
  const fs::path tool = home_ / "ovk-capture";
  fs::copy_file(kTool, tool);
  const fs::path core = fs::path(kTool).parent_path() / "ovk-capture-core";
  if (fs::exists(core))
    fs::copy_file(core, home_ / "ovk-capture-core");
  const fs::path marker = dir_ / "planted-recorder-ran";
  std::ofstream(home_ / "wpr.exe") << "#!/bin/sh\necho \"$@\" >> " << marker.string() << "\n";
  fs::permissions(home_ / "wpr.exe", fs::perms(0755));
  ASSERT_EQ(::chown((home_ / "wpr.exe").c_str(), user_->uid, user_->gid), 0);
  // Started by a root shell: the tests' own starts refuse a program there.
  ProgramRun run({"/bin/sh", "-c", "exec \"$0\" \"$@\"", tool.string(), "--duration", "1",
                  "--no-zip", "--output", (home_ / "out").string()},
                 asked());
  EXPECT_NE(run.finish(), 0) << run.error;
  // Root runs nothing from there, not even the core beside the tool, which
  // would ask the recorder's -status: the message names the user's folder.
  EXPECT_NE(run.error.find("the folder " + home_.string() + " belongs to user"), std::string::npos)
      << run.error;
  EXPECT_FALSE(fs::exists(marker)) << readFile(marker);
}

TEST_F(CaptureBoundary, FoldersTheUserMayNotWriteAreRefused) {
  const fs::path planted = home_ / "planted";
  ASSERT_EQ(user_->run({"/bin/mkdir", planted.string()}), 0);
  for (const char* name : {"system-info.txt", "summary.txt", "recorder.log"})
    ASSERT_EQ(user_->run({"/bin/ln", "-s", secret_.string(), (planted / name).string()}), 0);
  ASSERT_TRUE(fs::is_symlink(planted / "recorder.log")) << "the links were not planted";
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string says;
  } cases[] = {
      {{"--output", planted.string()}, 2, "is not empty"},
      {{"--output", rootOnly_.string()}, 2, "Permission denied"},
      {{"--output", (dir_ / "roots-empty").string()}, 1, "belongs to root"},
      {{"--output", (home_ / "out").string(), "--zip", (rootOnly_ / "r.zip").string()},
       2,
       "cannot make the ZIP '" + (rootOnly_ / "r.zip").string() + "': Permission denied"},
  };
  fs::create_directory(dir_ / "roots-empty");
  for (const auto& c : cases) {
    std::vector<std::string> argv{kTool, "--duration", "0.5", "--profiles", "CPU"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ProgramRun run(argv, asked());
    EXPECT_EQ(run.finish(), c.status) << run.error;
    EXPECT_NE(run.error.find(c.says), std::string::npos) << run.error;
    expectRootsFilesUntouched();
  }
  EXPECT_EQ(ownerOf(dir_ / "roots-empty"), 0u);
  EXPECT_TRUE(fs::is_empty(dir_ / "roots-empty"));
  EXPECT_FALSE(fs::exists(home_ / "out")) << "paths are checked before anything is made";
}

// The user's paths are looked at as the user: what lies in a folder of
// root's the user may not search is never told, so a missing name and an
// existing one give the same answer.
TEST_F(CaptureBoundary, RootOnlyPathsTellNothingOfWhatIsThere) {
  const fs::path rootOnly = dir_ / "root-only-too";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  fs::create_directory(rootOnly / "there");
  std::ofstream(rootOnly / "there.zip") << "z";
  const auto answer = [&](const std::vector<std::string>& arguments, const std::string& path) {
    std::vector<std::string> argv{kTool, "--duration", "0.5", "--profiles", "CPU"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProgramRun run(argv, asked());
    EXPECT_EQ(run.finish(), 2) << run.error;
    std::string text = run.error;
    if (const auto at = text.find(path); at != std::string::npos)
      text.replace(at, path.size(), "PATH");
    return text;
  };
  const auto folderOf = [&](const char* name) { return (rootOnly / name / "out").string(); };
  EXPECT_EQ(answer({"--output", folderOf("there")}, folderOf("there")),
            answer({"--output", folderOf("missing")}, folderOf("missing")));
  const auto zipOf = [&](const char* name) { return (rootOnly / name).string(); };
  const std::string out = (home_ / "out").string();
  const std::string zipAnswer =
      answer({"--output", out, "--zip", zipOf("there.zip")}, zipOf("there.zip"));
  EXPECT_EQ(zipAnswer,
            answer({"--output", out, "--zip", zipOf("missing.zip")}, zipOf("missing.zip")));
  EXPECT_NE(zipAnswer.find("Permission denied"), std::string::npos) << zipAnswer;
  EXPECT_FALSE(fs::exists(home_ / "out"));
}

// While the recording runs the user swaps the output folder for a link to a
// folder of root's and plants a hard link to root's file: the report goes
// into the folder the run holds, the packing (as the user) cannot read
// root's folder, and the handover gives away nothing but the run's own.
TEST_F(CaptureBoundary, AFolderSwappedDuringTheRecordingKeepsTheRecording) {
  const fs::path out = home_ / "out";
  ProgramRun run({kTool, "--duration", "2", "--profiles", "CPU", "--output", out.string()},
                 asked());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  fs::create_hard_link(secret_, out / "extra");
  ASSERT_EQ(fs::hard_link_count(secret_), 2u) << "the hard link was not planted";
  ASSERT_EQ(user_->run({"/bin/mv", out.string(), (home_ / "moved").string()}), 0);
  ASSERT_EQ(user_->run({"/bin/ln", "-s", rootOnly_.string(), out.string()}), 0);
  ASSERT_TRUE(fs::is_symlink(out)) << "the swap did not take";
  run.finish();
  fs::remove(home_ / "moved" / "extra");
  expectRootsFilesUntouched();
  for (const char* name : {"Report.etl", "recorder.log", "system-info.txt", "summary.txt"})
    EXPECT_EQ(ownerOf(home_ / "moved" / name), user_->uid) << name;
  EXPECT_FALSE(fs::exists(rootOnly_ / "out.zip"));
}

// The recorded command runs as the user who asked: their ids and groups,
// their HOME, the variables they passed on, no LD_* and files of theirs.
TEST_F(CaptureBoundary, TheCommandRunsAsTheUserWhoAsked) {
  const fs::path work = user_->makeFolder(home_, "work");
  ProgramRun run({kTool, "--profiles", "CPU", "--no-zip", "--env", "CHOSEN", "--output",
                  (home_ / "out").string(), "--", "/bin/sh", "-c",
                  "echo \"ids $(id -u) $(id -g) $(id -G)\"; echo \"home $HOME user $USER\"; "
                  "echo \"chosen $CHOSEN\"; echo \"ld $(env | grep -c '^LD_')\"; "
                  "echo \"here $(pwd)\"; touch made-by-command"},
                 asked({{"CHOSEN", "yes"}, {"LD_LIBRARY_PATH", "/nonexistent-ovk"}}),
                 work.string());
  ASSERT_EQ(run.finish(), 0) << run.error;
  const std::string uid = std::to_string(user_->uid), gid = std::to_string(user_->gid);
  EXPECT_NE(run.output.find("ids " + uid + " " + gid + " " + gid + " 100"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("home " + user_->home + " user " + user_->name), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("chosen yes"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ld 0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("here " + work.string()), std::string::npos) << run.output;
  EXPECT_EQ(ownerOf(work / "made-by-command"), user_->uid);
}

// The user swaps the library's log for a link to root's file while the
// recording runs: the library refuses to append through it, so no command
// is logged or launched there; the capture places the recording through a
// folder of its own instead, and no perf is left recording as root.
TEST_F(CaptureBoundary, ALogSwappedForALinkNeverLeavesARecordingRunning) {
  const fs::path out = home_ / "out";
  ProgramRun run(
      {kTool, "--duration", "2", "--profiles", "CPU", "--no-page", "--output", out.string()},
      asked());
  ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
  ASSERT_EQ(user_->run({"/bin/rm", (out / "recorder.log").string()}), 0);
  ASSERT_EQ(user_->run({"/bin/ln", "-s", secret_.string(), (out / "recorder.log").string()}), 0);
  ASSERT_TRUE(fs::is_symlink(out / "recorder.log")) << "the swap did not take";
  run.finish();
  expectRootsFilesUntouched();
  const auto rescued = rescuedFolder(run.error);
  ASSERT_TRUE(rescued) << run.error;
  EXPECT_EQ(ownerOf(*rescued / "Report.etl"), user_->uid);
  // The rescued recording is packed like any other, by the user.
  EXPECT_EQ(run.exitCode(), 0) << run.error;
  EXPECT_EQ(ownerOf(home_ / "out.zip"), user_->uid);
  fs::remove_all(*rescued);
}

// However the user's process ends (Ctrl-\, SIGKILL, Ctrl-Z and then
// SIGKILL), the root core sees its channel close and stops the recording,
// keeping it for the user: no perf and no warden record on as root, and the
// next capture is not refused. Ctrl-\ is handled as Ctrl-C is.
TEST_F(CaptureBoundary, TheCoreEndsWithItsUserAndKeepsTheRecording) {
  const struct {
    const char* what;
    std::vector<int> signals;
    int status;
  } cases[] = {{"Ctrl-\\", {SIGQUIT}, 128 + SIGQUIT},
               {"SIGKILL", {SIGKILL}, 128 + SIGKILL},
               {"Ctrl-Z, then SIGKILL", {SIGSTOP, SIGKILL}, 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out =
        home_ / (std::string("out-") + std::to_string(c.status) + std::to_string(c.signals.size()));
    ProgramRun run({kTool, "--duration", "600", "--profiles", "CPU", "--no-zip", "--no-page",
                    "--output", out.string()},
                   asked());
    ASSERT_TRUE(run.waitForError("recording: ")) << run.error;
    const auto perf = recordingPerf();
    ASSERT_TRUE(perf);
    for (const int signal : c.signals)
      run.signal(signal);
    EXPECT_EQ(run.finish(), c.status) << run.error;
    // The core places the report and ends; the lock it held is free again.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const auto handedOver = [&] {
      struct stat info {};
      return ::lstat((out / "recorder.log").c_str(), &info) == 0 && info.st_uid == user_->uid;
    };
    while ((perfRuns(*perf) || !handedOver() || !readFile("/run/ovk-capture.lock").empty() ||
            !processesCarrying("wpr.exe", marker_).empty()) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(perfRuns(*perf));
    EXPECT_EQ(processesCarrying("wpr.exe", marker_), std::vector<pid_t>{}) << "no warden left";
    EXPECT_EQ(ownerOf(out / "Report.etl"), user_->uid);
    expectReadableReport(out / "Report.etl");
  }
}

// Two captures started together, by two users: one records, the other
// refuses at once and names the first, whose report is whole.
TEST_F(CaptureBoundary, TwoCapturesAtOnceOneRecordsTheOtherNamesIt) {
  const fs::path theirs = home_ / "theirs", mine = dir_ / "mine";
  ProgramRun first({kTool, "--duration", "2", "--profiles", "CPU", "--no-zip", "--no-page",
                    "--output", theirs.string()},
                   asked());
  ProgramRun second({kTool, "--duration", "2", "--profiles", "CPU", "--no-zip", "--no-page",
                     "--output", mine.string()},
                    environment());
  const int firstStatus = first.finish(), secondStatus = second.finish();
  ASSERT_EQ(std::min(firstStatus, secondStatus), 0) << first.error << second.error;
  ASSERT_EQ(std::max(firstStatus, secondStatus), 1) << first.error << second.error;
  const bool theyWon = firstStatus == 0;
  const std::string refusal = theyWon ? second.error : first.error;
  EXPECT_NE(refusal.find("another capture is recording: user " +
                         (theyWon ? user_->name + " (uid " + std::to_string(user_->uid) + ")"
                                  : std::string("root (uid 0)"))),
            std::string::npos)
      << refusal;
  const fs::path winner = theyWon ? theirs : mine;
  expectReadableReport(winner / "Report.etl");
  const std::string log = readFile(winner / "recorder.log");
  EXPECT_EQ(log.find(" -cancel", log.find("-start CPU", log.find("-start CPU") + 1)),
            std::string::npos)
      << "nothing cancelled the winner's recording after its start:\n"
      << log;
  EXPECT_FALSE(fs::exists(theyWon ? mine : theirs)) << "the refused one made nothing";
}

// A recorder beside the tool that someone other than root may change never
// runs as root, its -status included; nor does a core in a folder the user
// may write.
TEST_F(CaptureBoundary, AToolFolderOthersMayWriteRunsNothingAsRoot) {
  const fs::path ran = dir_ / "recorder-ran";
  const auto place = [&](const fs::path& folder) {
    fs::create_directory(folder);
    fs::copy_file(kTool, folder / "ovk-capture");
    fs::copy_file(kCore, folder / "ovk-capture-core");
    fs::copy_file(kHelper, folder / "wpr.exe");
  };
  const fs::path loose = dir_ / "loose-recorder";
  place(loose);
  fs::permissions(loose / "wpr.exe", fs::perms(0777));
  const fs::path theirs = home_ / "tools";
  place(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), user_->uid, user_->gid), 0);
  const struct {
    fs::path tool;
    std::string says;
  } cases[] = {{loose / "ovk-capture", "may be written by someone other than root"},
               {theirs / "ovk-capture", "may not run as root"}};
  for (const auto& c : cases) {
    // Through a shell: the tests' own start refuses such a folder as root.
    ProgramRun run({"/bin/sh", "-c", "exec \"$0\" \"$@\"", c.tool.string(), "--duration", "1",
                    "--profiles", "CPU", "--no-zip", "--no-page", "--output",
                    (home_ / "out").string()},
                   asked({{"OVK_TEST_HELPER_ARG", ran.string()}}));
    EXPECT_EQ(run.finish(), 1) << run.error;
    EXPECT_NE(run.error.find(c.says), std::string::npos) << run.error;
    EXPECT_FALSE(fs::exists(ran)) << readFile(ran);
    EXPECT_FALSE(fs::exists(home_ / "out"));
  }
}

// No internal mode is left for a command line to reach as root: the old
// pack mode is an unknown option, and the core takes nothing but the
// relaunch's switch, and only with its channel in place.
TEST_F(CaptureBoundary, NoInternalModeIsReachable) {
  const fs::path zip = home_ / "taken.zip";
  const std::vector<std::vector<std::string>> cases = {
      {kTool, "--pack-as-user", rootOnly_.string(), zip.string()},
      {kCore, "--pack-as-user", rootOnly_.string(), zip.string()},
      {kCore, "/Start", "--output", rootOnly_.string()},
      {kCore, "/Start"},
      {kCore},
  };
  for (const auto& argv : cases) {
    ProgramRun run(argv, asked());
    EXPECT_EQ(run.finish(), 2) << testing::PrintToString(argv) << run.error;
    EXPECT_FALSE(fs::exists(zip));
    expectRootsFilesUntouched();
  }
}

// An elevated flight: the user's process cannot listen to the kernel's
// process events, so the root core forwards the programs named; and with
// --after the bundle is saved that long after its trigger, holding what ran
// in between.
TEST_F(CaptureBoundary, AnElevatedFlightFiresOnANamedProgramAndSavesAfterTheWait) {
  const fs::path starter = helperNamed(dir_.path(), "ovk-flt-start");
  const fs::path ender = helperNamed(dir_.path(), "ovk-flt-exit");
  const fs::path later = helperNamed(dir_.path(), "ovk-after-phase");
  const fs::path folder = home_ / "out";
  ProgramRun run({kTool, "--flight", "--no-zip", "--no-page", "--after", "4", "--trigger",
                  "start:ovk-flt-start", "--trigger", "exit:ovk-flt-exit", "--output",
                  folder.string()},
                 asked());
  ASSERT_TRUE(run.waitForError("saves a bundle; Ctrl-C ends the flight")) << run.error;

  // It lives a moment: the core names a program from /proc when the exec's
  // event comes, and on a machine busy starting others it may come after a
  // program that ends at once has been reaped (what this test checks is the
  // forwarding, not that race).
  ASSERT_EQ(user_->run({starter.string(), "burn", "0.3", "0"}), 0);
  ASSERT_TRUE(run.waitForError("start:ovk-flt-start (pid ")) << run.error;
  ASSERT_TRUE(run.waitForError("): saving in 4 s")) << run.error;
  const auto triggered = Clock::now();
  ASSERT_EQ(user_->run({later.string(), "burn", "0.5", "0"}), 0);
  ASSERT_LT(Clock::now() - triggered, std::chrono::milliseconds(3500))
      << "the phase after the trigger took too long to tell anything";
  ASSERT_TRUE(run.waitForError("bundle 1 (start:ovk-flt-start (pid ")) << run.error;
  EXPECT_GE(Clock::now() - triggered, std::chrono::milliseconds(3500)) << "--after did not wait";

  ASSERT_EQ(user_->run({ender.string(), "print", "", "", "0"}), 0);
  EXPECT_TRUE(run.waitForError("bundle 2 (exit:ovk-flt-exit (pid ")) << run.error;
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.error;
  EXPECT_EQ(run.error.find("needs root"), std::string::npos) << run.error;
  const auto bundles = bundlesIn(folder);
  ASSERT_EQ(bundles.size(), 3u) << run.error;
  for (const auto& bundle : bundles)
    EXPECT_EQ(ownerOf(folder / bundle / "Report.etl"), user_->uid) << bundle;
  EXPECT_NE(commsOf(folder / bundles[0] / "Report.etl").find("ovk-after-phase"), std::string::npos)
      << "the bundle lacks what ran after its trigger";
}

namespace {

// The test as the user's process of an elevated capture, speaking the
// channel to the root core itself: the core on a socket pair, as the tool
// starts it, working for PKEXEC_UID.
class CoreOnAChannel {
public:
  explicit CoreOnAChannel(const ovk::test::EnvironmentChanges& changes) {
    int pair[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      environment.emplace_back(*entry);
    for (const auto& [name, value] : changes)
      environment.push_back(name + "=" + value.value_or(""));
    ovk::process::SpawnOptions options;
    options.program = kCore;
    options.environment = environment;
    options.input = ovk::process::StreamTarget::descriptor(pair[1]);
    options.output = ovk::process::StreamTarget::descriptor(pair[1]);
    ovk::process::SpawnedProcess child;
    EXPECT_EQ(ovk::process::spawn(options, child), 0) << child.refusal;
    ::close(pair[1]);
    channel_ = std::make_unique<ovk::capture::Channel>(pair[0]);
    core_ = std::move(child.handle);
    pid_ = child.pid;
  }
  ~CoreOnAChannel() {
    channel_.reset();
    if (core_.isOpen() && !core_.waitForExit(Clock::now() + std::chrono::seconds(60)))
      core_.kill();
    core_.reap();
  }
  /// Sends "VERB NAME=VALUE..." as it is, with the descriptor `fd` when not
  /// -1: the fields are not checked here, the core must.
  bool send(const std::string& line, int fd = -1) {
    ovk::capture::ChannelMessage message;
    std::istringstream words(line);
    words >> message.verb;
    for (std::string field; words >> field;)
      message.fields.emplace_back(field.substr(0, field.find('=')),
                                  field.substr(field.find('=') + 1));
    message.fd = fd;
    std::string error;
    return channel_->send(message, error);
  }
  /// send() with a descriptor of `folder` (the core's to keep or close).
  bool sendWithFolder(const std::string& line, const fs::path& folder) {
    const ovk::io::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && send(line, fd.get());
  }
  /// The core's next message, or nothing once `limit` passes or it ends.
  std::optional<ovk::capture::ChannelMessage> hear(std::chrono::milliseconds limit) {
    pollfd entry{channel_->fd(), POLLIN, 0};
    if (!channel_->buffered() && ::poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
      return std::nullopt;
    ovk::capture::ChannelMessage message;
    std::string error;
    if (channel_->receive(message, {"note", "refused", "failed", "rescued", "unelevated"}, {},
                          error) != ovk::capture::Channel::Got::Message)
      return std::nullopt;
    return message;
  }
  /// The next message that is neither a note nor a process event.
  std::optional<ovk::capture::ChannelMessage> answer(std::chrono::milliseconds limit) {
    for (;;) {
      auto got = hear(limit);
      if (!got || (got->verb != "note" && got->verb != "process"))
        return got;
    }
  }
  /// Closes the channel and waits for the core: its wait status.
  int finish() {
    channel_.reset();
    return core_.reap();
  }
  pid_t pid() const { return pid_; }
  /// Discards the recording and waits for the core, which must leave no
  /// perf running.
  void discard() {
    ASSERT_TRUE(send("discard"));
    const auto answer = this->answer(std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->verb, "discarded") << answer->text;
    finish();
    EXPECT_FALSE(recordingPerf());
  }

private:
  std::unique_ptr<ovk::capture::Channel> channel_;
  ovk::process::ProcessHandle core_;
  pid_t pid_ = -1;
};

} // namespace

// The names a flight's core watches for come from the user: anything but
// plain names given once, in a flight, is refused before anything records.
// A storm of matching programs (one renaming itself as fast as it can)
// reaches the user's process as a few paced lines, every match counted.
TEST_F(CaptureBoundary, TheCoreWatchesOnlyPlainNamesAndForwardsAStormPaced) {
  const std::string start = "start profiles=CPU mode=memory ";
  const struct {
    std::string fields;
    std::string says;
  } odd[] = {
      {"flight=on exits=make//cc", "exits holds '' is not a program's name"},
      {"flight=on exits=/bin/sh", "exits holds '' is not a program's name"},
      {"flight=on exits=../../bin/sh", "exits holds '..' is not a program's name given once"},
      {"flight=on starts=sixteen-bytes-xx", "starts holds 'sixteen-bytes-xx'"},
      {"flight=on starts=" + std::string(65, 'x'), "a field that is not name=value"},
      {"flight=on exits=a;rm", "a field that is not name=value"},
      {"exits=make", "exits and starts go with flight=on"},
      {"flight=on exits=make program=/bin/sh", "unknown field program"},
  };
  int number = 0;
  for (const auto& c : odd) {
    SCOPED_TRACE(c.fields.substr(0, 60));
    const fs::path folder = user_->makeFolder(home_, "odd-" + std::to_string(++number));
    CoreOnAChannel core(asked());
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(core.send(start + c.fields, fd));
    ::close(fd);
    const auto answer = core.answer(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->verb, "refused") << answer->text;
    EXPECT_NE(answer->text.find(c.says), std::string::npos) << answer->text;
    const int status = core.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(fs::is_empty(folder)) << "a refused start made something";
    EXPECT_FALSE(recordingPerf()) << "a refused start recorded";
  }

  const fs::path folder = user_->makeFolder(home_, "storm");
  CoreOnAChannel core(asked());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(core.send(start + "flight=on starts=ovk-storm exits=ovk-storm", fd));
  ::close(fd);
  const auto recording = core.answer(std::chrono::seconds(60));
  ASSERT_TRUE(recording);
  ASSERT_EQ(recording->verb, "recording") << recording->text;
  // The user's python renames itself `count` times (0: for two seconds),
  // each time to ovk-storm and back, and ends as ovk-calm: the renames.
  const auto renaming = [&](int count) {
    ProgramRun storm({"/usr/bin/python3", "-c",
                      "import ctypes,sys,time\nl=ctypes.CDLL(None)\nend=time.time()+2\n"
                      "k=int(sys.argv[1])\nn=0\nwhile (n<k) if k else (time.time()<end):\n"
                      " l.prctl(15,b'ovk-storm',0,0,0)\n l.prctl(15,b'ovk-calm',0,0,0)\n n+=1\n"
                      "print(n)",
                      std::to_string(count)},
                     {}, "", ovk::process::Credential{user_->uid, user_->gid, {}});
    EXPECT_EQ(storm.finish(), 0) << storm.error;
    return std::stoul("0" + storm.output);
  };
  // What came, until the core has said nothing for a second: the lines,
  // the matches they count, and the exits among them.
  struct Heard {
    unsigned lines = 0, exits = 0;
    unsigned long long matches = 0;
  };
  const auto hearAll = [&] {
    Heard heard;
    while (const auto said = core.hear(std::chrono::seconds(1))) {
      if (said->verb == "note")
        continue;
      std::string error;
      const auto forwarded = ovk::capture::parseProcessEventMessage(*said, error);
      EXPECT_TRUE(forwarded) << said->verb << ": " << error;
      if (!forwarded)
        break;
      EXPECT_EQ(forwarded->event.name, "ovk-storm");
      ++heard.lines;
      heard.exits += forwarded->event.exited ? 1 : 0;
      heard.matches += 1 + forwarded->more;
    }
    return heard;
  };
  const auto began = Clock::now();
  const unsigned long renames = renaming(0);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const auto [lines, exits, matches] = hearAll();
  const double paced =
      seconds / std::chrono::duration<double>(ovk::capture::kForwardGap).count() + 2;
  std::printf("storm: %lu renames in %.2f s; the core sent %u lines counting %llu matches\n",
              renames, seconds, lines, matches);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, paced) << "more than one line each 200 ms";
  EXPECT_GT(matches, lines) << "the storm's matches were not counted";
  // A slow core may lose events when the kernel's buffer overflows (the
  // last rename among them: then it ends under the name it had last).
  EXPECT_LE(matches, renames + 1);
  // Renamed away from the name, a program no longer ends under it.
  renaming(1);
  const Heard calm = hearAll();
  EXPECT_EQ(calm.lines, 1u);
  EXPECT_EQ(calm.matches, 1u);
  EXPECT_EQ(calm.exits, 0u) << "an exit under the name it had left";
  core.discard();
}

// What the user hands the core stays the core's own: no descriptor it
// holds while recording would reach a program it runs (each is close-on-
// exec; the standard ones are /dev/null, off the terminal), and a bundle's
// folder is let go once its snapshot is placed, while the output folder is
// still held.
TEST_F(CaptureBoundary, TheCoreHandsNoDescriptorOnAndLetsABundlesFolderGo) {
  const fs::path folder = user_->makeFolder(home_, "held");
  CoreOnAChannel core(asked());
  const fs::path bundle = user_->makeFolder(folder, "bundle");
  const struct {
    std::string line;
    fs::path folder;
    std::string answer;
  } steps[] = {
      {"start profiles=CPU mode=memory flight=on starts=ovk-fd-probe", folder, "recording"},
      {"snapshot", bundle, "placed"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(core.sendWithFolder(step.line, step.folder)) << step.line;
    const auto answer = core.answer(std::chrono::seconds(60));
    ASSERT_TRUE(answer) << step.line;
    ASSERT_EQ(answer->verb, step.answer) << answer->text;
  }

  const fs::path fds = "/proc/" + std::to_string(core.pid()) + "/fd";
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator(fds)) {
    const std::string number = entry.path().filename().string();
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    targets.push_back(target);
    SCOPED_TRACE(number + " -> " + target);
    if (std::stoi(number) <= 2) {
      EXPECT_EQ(target, "/dev/null");
      continue;
    }
    // "flags:" is octal, close-on-exec among them. A descriptor closed
    // since the listing (the core reads /proc as programs start) is none
    // it holds.
    std::istringstream info(
        readFile(fs::path("/proc") / std::to_string(core.pid()) / "fdinfo" / number));
    std::string flags;
    for (std::string word; info >> word && word != "flags:";) {
    }
    if (!(info >> flags))
      continue;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u);
  }
  EXPECT_EQ(std::count(targets.begin(), targets.end(), folder.string()), 1) << "the output folder";
  EXPECT_EQ(std::count(targets.begin(), targets.end(), bundle.string()), 0)
      << "the bundle's folder is still held";

  core.discard();
}
