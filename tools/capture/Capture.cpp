#include "Capture.h"

#include "Cancellation.h"
#include "CaptureExitCodes.h"
#include "CaptureStacks.h"
#include "ChildProcess.h"
#include "CommandLineQuoting.h"
#include "Elevation.h"
#include "PerfSummary.h"
#include "SystemInfo.h"
#include "ZipListing.h"
#include "process/ProgramLookup.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef OVK_CAPTURE_VERSION
#define OVK_CAPTURE_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace ovk::capture {
namespace {

constexpr const char* kReportName = "Report.etl";
constexpr const char* kLogName = "recorder.log";
constexpr const char* kSystemInfoName = "system-info.txt";
constexpr const char* kSummaryName = "summary.txt";
constexpr auto kPerfVersionLimit = std::chrono::seconds(30);
constexpr auto kPerfReportLimit = std::chrono::minutes(10);
constexpr auto kCommandGrace = std::chrono::seconds(3);
constexpr auto kStatusLimit = std::chrono::seconds(30);
constexpr const char* kPerfPidTag = "perf pid ";

std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : " ") + name;
  return text;
}

std::string humanSize(std::uintmax_t bytes) {
  char text[32];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%ju bytes", bytes);
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

bool writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Hands the results to the user who asked for the elevation, on every way
// out once the folder exists, so nothing of theirs stays owned by root.
class HandOverOnExit {
public:
  HandOverOnExit(const OutputPlan& plan, Progress& progress)
      : plan_(plan), progress_(progress),
        target_(handOverTarget(::geteuid(), [](const char* name) { return std::getenv(name); })) {}
  ~HandOverOnExit() {
    if (!target_)
      return;
    std::error_code ec;
    const std::string zip = !plan_.zip.empty() && fs::exists(plan_.zip, ec) ? plan_.zip : "";
    std::string error;
    if (!handOver(*target_, plan_.folder, zip, error))
      progress_.message("ovk-capture: warning: " + error);
  }
  HandOverOnExit(const HandOverOnExit&) = delete;
  HandOverOnExit& operator=(const HandOverOnExit&) = delete;

private:
  const OutputPlan& plan_;
  Progress& progress_;
  std::optional<HandOverTarget> target_;
};

class CaptureRun {
public:
  CaptureRun(const CaptureRequest& request, SignalPipe& signals, Progress& progress)
      : request_(request), options_(request.options), plan_(request.plan), progress_(progress),
        signals_(signals), set_(OVK::ProfileCommands::getProfileCommands()),
        folder_(ovk::os::wideFromUtf8(plan_.folder)) {}

  int run();

private:
  int fail(const std::string& message) {
    progress_.message("ovk-capture: " + message);
    return kExitFailed;
  }
  // A failure once the recording runs: the recorder must not go on alone.
  int failRecording(const std::string& message) {
    set_.InvokeCancelCommand();
    return fail(message);
  }
  int cancelled(const std::string& what) {
    cancellation_->settle();
    progress_.message("ovk-capture: cancelled: " + what);
    return exitForSignal(cancellation_->signal());
  }
  bool checkTools(std::string& perfVersion);
  bool recorderIsRecording(std::string& said, std::optional<long>* perfPid = nullptr);
  bool makeFolder();
  int record(std::optional<int>& commandStatus);
  int stop();
  std::string summary(bool& interrupted);
  int pack();
  std::string entryPrefix() const { return fs::path(plan_.folder).filename().string() + "/"; }

  const CaptureRequest& request_;
  const CaptureOptions& options_;
  const OutputPlan& plan_;
  Progress& progress_;
  SignalPipe& signals_;
  OVK::ProfileCommands& set_;
  const std::wstring folder_;
  std::optional<Cancellation> cancellation_;
  // The perf of this capture's recording, as the recorder named it.
  std::optional<long> ourPerf_;
  // The stack files made beside the report, which the ZIP must hold too.
  std::vector<std::string> stackFiles_;
};

bool CaptureRun::checkTools(std::string& perfVersion) {
  // Each is checked before anything starts, so that a missing one costs
  // nothing and leaves nothing behind.
  const std::string recorder = ovk::os::utf8FromWide(OVK::OS::getExecutable());
  std::error_code ec;
  const std::string withoutExe = recorder.size() > 4 ? recorder.substr(0, recorder.size() - 4) : "";
  if (!fs::exists(recorder, ec) && !fs::exists(withoutExe, ec)) {
    fail("the recorder is missing: expected " + recorder + " beside ovk-capture");
    return false;
  }
  const CapturedRun version = runCaptured({"perf", "--version"}, -1, kPerfVersionLimit);
  if (!version.started || !version.status || *version.status != 0) {
    fail("perf is not installed or does not run: install the Debian package linux-perf");
    return false;
  }
  perfVersion = version.output.substr(0, version.output.find('\n'));
  if (!options_.noZip && !ovk::os::findProgramOnPath("7za.exe") &&
      !ovk::os::findProgramOnPath("7za")) {
    fail("the archiver 7za is not installed: install the Debian package p7zip-full, or use "
         "--no-zip");
    return false;
  }
  return true;
}

// Asks the recorder itself: the library learns nothing of how a recorder run
// ended (the error text is not empty even after a good one), and the start
// sequence goes on whatever happened.
// The recorder names the perf that records ("perf pid N"), which tells one
// recording from another.
bool CaptureRun::recorderIsRecording(std::string& said, std::optional<long>* perfPid) {
  const CapturedRun run =
      runCaptured({ovk::os::utf8FromWide(OVK::OS::getExecutable()), "-status"}, -1, kStatusLimit);
  const std::string& text = run.output.empty() ? run.errorOutput : run.output;
  // The line that says what the recorder found, not where it keeps it.
  said.clear();
  std::istringstream lines(text);
  for (std::string line; said.empty() && std::getline(lines, line);)
    if (line.rfind("state: ", 0) != 0)
      said = line;
  if (said.empty())
    said = run.started ? "no answer" : "it could not be run";
  const bool recording = run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0;
  if (perfPid != nullptr) {
    perfPid->reset();
    const auto at = text.find(kPerfPidTag);
    if (recording && at != std::string::npos)
      *perfPid = std::strtol(text.c_str() + at + std::strlen(kPerfPidTag), nullptr, 10);
  }
  return recording;
}

bool CaptureRun::makeFolder() {
  if (::mkdir(plan_.folder.c_str(), 0777) == 0)
    return true;
  const int error = errno;
  std::error_code ec;
  // planOutput allowed an existing empty folder.
  if (error == EEXIST && fs::is_directory(plan_.folder, ec) && fs::is_empty(plan_.folder, ec))
    return true;
  fail("cannot make the output folder " + plan_.folder + ": " + std::strerror(error));
  return false;
}

// From an active recording to the moment it should stop: the planned time
// has passed or the command has ended. Returns 0 to go on.
int CaptureRun::record(std::optional<int>& commandStatus) {
  std::string error;
  std::optional<ChildProcess> child =
      options_.command.empty()
          ? std::nullopt
          : ChildProcess::start(options_.command, ChildProcess::Streams::Inherit, error);
  if (!options_.command.empty() && !child)
    return failRecording("cannot run the command to record: " + error);
  const bool redraw = ::isatty(STDERR_FILENO) == 1;
  const auto began = Clock::now();
  ProgressState state;
  state.step = Step::Recording;
  state.total = options_.durationSeconds;
  if (!options_.command.empty())
    state.command = fs::path(options_.command.front()).filename().string();
  for (;;) {
    state.elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    progress_.show(state);
    if (state.total && state.elapsed >= *state.total)
      break;
    double wait = redraw ? 0.2 : 1.0;
    if (state.total)
      wait = std::min(wait, *state.total - state.elapsed);
    pollfd entries[2] = {{cancellation_->wakeFd(), POLLIN, 0},
                         {child ? child->pidfd() : -1, POLLIN, 0}};
    const int timeout = std::max(1, static_cast<int>(wait * 1000.0 + 0.5));
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0 && errno != EINTR)
      return failRecording(std::string("cannot wait: ") + std::strerror(errno));
    if (cancellation_->signal() != 0) {
      // The watcher cancels the recording; the command goes too.
      if (child)
        child->terminate(kCommandGrace);
      return cancelled("the recording was discarded");
    }
    if (child && (entries[1].revents & POLLIN) != 0) {
      commandStatus = child->wait();
      break;
    }
  }
  return 0;
}

int CaptureRun::stop() {
  // Another host's start sequence cancels whatever records before it starts
  // its own; stopping then would end that one and take its report for ours.
  if (ourPerf_) {
    std::string said;
    std::optional<long> perf;
    const bool recording = recorderIsRecording(said, &perf);
    if (cancellation_->signal() != 0)
      return cancelled("the recording was discarded");
    if (!recording || perf != ourPerf_)
      return fail("this recording was ended by someone else (the recorder's status: " + said +
                  "); nothing was stopped");
  }
  bool launched = false;
  if (!cancellation_->enter(Stage::Stopping, [&] {
        ProgressState state;
        state.step = Step::Stopping;
        progress_.show(state);
        launched = set_.StopCommand()->Invoke(folder_);
      }))
    return cancelled("the recording was discarded");
  if (!launched)
    return failRecording("cannot launch the recorder to stop the recording (see " + plan_.folder +
                         "/" + kLogName + ")");
  set_.Wait();
  if (cancellation_->signal() != 0)
    return cancelled("the recording was discarded");

  const std::string report = plan_.folder + "/" + kReportName;
  const std::int32_t size = OVK::getFileSize(ovk::os::wideFromUtf8(report));
  std::error_code ec;
  // getFileSize answers -1 for 2 GiB and more, too.
  const bool present =
      size > 0 || (size == -1 && fs::is_regular_file(report, ec) && fs::file_size(report, ec) > 0);
  if (!present) {
    std::string said;
    recorderIsRecording(said);
    // Whatever the recorder still holds is discarded rather than left on.
    return failRecording("the recorder left no report at " + report + " (its status: " + said +
                         "; its log: " + plan_.folder + "/" + kLogName + ")");
  }
  return 0;
}

std::string CaptureRun::summary(bool& interrupted) {
  const std::string report = plan_.folder + "/" + kReportName;
  std::vector<std::string> argv{"perf"};
  for (auto& argument : perfReportArguments(report))
    argv.push_back(argument);
  const CapturedRun run = runCaptured(argv, cancellation_->wakeFd(), kPerfReportLimit);
  interrupted = run.interrupted && cancellation_->signal() != 0;
  if (!run.started || !run.status || *run.status != 0) {
    const std::string why = run.errorOutput.substr(0, run.errorOutput.find('\n'));
    return "perf report could not read the report" + (why.empty() ? "" : ": " + why) + "\n";
  }
  return renderSummary(summarise(parsePerfReport(run.output)));
}

int CaptureRun::pack() {
  if (!cancellation_->enter(Stage::Packing, [&] {
        ProgressState state;
        state.step = Step::Packing;
        progress_.show(state);
      }))
    return cancelled("no ZIP was made; the recording is in " + plan_.folder);
  // Blocks until the archiver ends; the watcher may end it early. Absolute
  // paths, so that no name can be read as one of the archiver's switches.
  OVK::OS::startCompressProcess(L"", quoteWindowsArgument(folder_),
                                quoteWindowsArgument(ovk::os::wideFromUtf8(plan_.zip)));
  if (cancellation_->signal() != 0) {
    cancellation_->settle();
    std::error_code ec;
    fs::remove(plan_.zip, ec);
    return cancelled("the archiver was stopped and the partial ZIP removed; the recording is in " +
                     plan_.folder);
  }
  std::string error;
  const auto names = zipFileEntryNames(plan_.zip, error);
  if (!names)
    return fail("the archiver did not make a readable ZIP at " + plan_.zip + ": " + error);
  std::vector<std::string> needed{kReportName, kLogName, kSystemInfoName};
  needed.insert(needed.end(), stackFiles_.begin(), stackFiles_.end());
  for (const auto& name : needed) {
    if (std::find(names->begin(), names->end(), entryPrefix() + name) == names->end())
      return fail("the ZIP " + plan_.zip + " lacks " + entryPrefix() + name);
  }
  return 0;
}

int CaptureRun::run() {
  std::string perfVersion;
  if (!checkTools(perfVersion))
    return kExitFailed;
  // The start sequence cancels between its two starts, which would end
  // another host's recording; and a start that failed because one is under
  // way would leave that one to be stopped as if it were ours.
  std::string said;
  if (recorderIsRecording(said))
    return fail("another recording is in progress (" + said +
                "); wait for it to end, or cancel it with: " +
                ovk::os::utf8FromWide(OVK::OS::getExecutable()) + " -cancel");
  if (!makeFolder())
    return kExitFailed;
  HandOverOnExit handOver(plan_, progress_);

  cancellation_.emplace(
      signals_,
      Cancellation::Actions{
          [this] { set_.InvokeCancelCommand(); }, [] { OVK::OS::stopCompressProcess(); },
          [this](int signal, bool first) {
            const char* name = ::sigabbrev_np(signal);
            progress_.message(
                std::string("ovk-capture: SIG") + (name != nullptr ? name : "?") +
                (first ? ": cancelling, please wait" : ": still cancelling, please wait"));
          }});

  SystemInfo info;
  info.toolVersion = OVK_CAPTURE_VERSION;
  info.commandLine = request_.commandLine;
  info.profiles = options_.profiles;
  info.durationSeconds = options_.durationSeconds;
  info.command = options_.command;
  info.kernel = kernelDescription();
  info.cpusOnline = onlineCpuCount();
  info.cpusConfigured = configuredCpuCount();
  info.perfVersion = perfVersion;

  // The start sequence: start; if the recorder's run left an error text,
  // cancel and start once more.
  set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, folder_);
  set_.StartCommand()->SetProfiles(joinNames(options_.profiles));
  ProgressState starting;
  starting.profiles = joinNames(options_.profiles);
  progress_.show(starting);
  info.started = std::time(nullptr);
  set_.InvokeStartCommand();
  if (!cancellation_->enter(Stage::Recording)) {
    // The watcher leaves a start under way alone; the cancel is ours.
    set_.InvokeCancelCommand();
    return cancelled("the recording was discarded");
  }
  if (!recorderIsRecording(said, &ourPerf_)) {
    if (cancellation_->signal() != 0)
      return cancelled("the recording was discarded");
    return failRecording("the recorder did not start a recording (its status: " + said +
                         "); check that perf can record here, for example with: perf record -a -o "
                         "/dev/null -- true");
  }

  std::optional<int> commandStatus;
  if (const int status = record(commandStatus); status != 0)
    return status;
  if (const int status = stop(); status != 0)
    return status;
  info.stopped = std::time(nullptr);
  if (commandStatus)
    info.commandOutcome = describeWaitStatus(*commandStatus);

  if (!cancellation_->enter(Stage::Summarising, [&] {
        ProgressState state;
        state.step = Step::Summarising;
        progress_.show(state);
      }))
    return cancelled("no ZIP was made; the recording is in " + plan_.folder);
  bool interrupted = false;
  std::string summaryText = summary(interrupted);
  if (interrupted)
    return cancelled("no ZIP was made; the recording is in " + plan_.folder);
  StacksRequest stacks;
  stacks.folder = plan_.folder;
  stacks.report = plan_.folder + "/" + kReportName;
  stacks.page = !options_.noPage;
  stacks.label = fs::path(plan_.folder).filename().string();
  stacks.cancelFd = cancellation_->wakeFd();
  const StacksOutcome drawn = writeStacks(stacks);
  if (drawn.interrupted)
    return cancelled("no ZIP was made; the recording is in " + plan_.folder);
  stackFiles_ = drawn.written;
  summaryText += "\n";
  for (const auto& line : drawn.lines)
    summaryText += line + "\n";

  if (!writeTextFile(plan_.folder + "/" + kSystemInfoName, systemInfoText(info)) ||
      !writeTextFile(plan_.folder + "/" + kSummaryName, summaryText))
    return fail("cannot write into " + plan_.folder);

  if (!options_.noZip) {
    if (const int status = pack(); status != 0)
      return status;
  }
  cancellation_->enter(Stage::Finished);
  progress_.finish();

  std::error_code ec;
  if (!options_.noZip)
    std::printf("ZIP: %s (%s)\n", plan_.zip.c_str(),
                humanSize(fs::file_size(plan_.zip, ec)).c_str());
  std::printf("Folder: %s\n", plan_.folder.c_str());
  if (commandStatus)
    std::printf("Recorded command: %s\n", describeWaitStatus(*commandStatus).c_str());
  std::printf("\n%s", summaryText.c_str());
  std::fflush(stdout);
  return kExitDone;
}

} // namespace

int runCapture(const CaptureRequest& request, SignalPipe& signals, Progress& progress) {
  CaptureRun run(request, signals, progress);
  return run.run();
}

} // namespace ovk::capture
