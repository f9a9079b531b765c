#include "Capture.h"
#include "BundleFromFold.h"

#include "Cancellation.h"
#include "CaptureExitCodes.h"
#include "CaptureStacks.h"
#include "ChildProcess.h"
#include "CommandLineQuoting.h"
#include "CommandTree.h"
#include "Elevation.h"
#include "FallbackFolder.h"
#include "OutputFolder.h"
#include "PackAsUser.h"
#include "RecorderStatus.h"
#include "ReportReading.h"
#include "SystemInfo.h"
#include "flight/FlightLoop.h"
#include "process/ProgramLookup.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
constexpr auto kCommandGrace = std::chrono::seconds(3);
// The recording was on a little before the tool's own clock says it was.
constexpr std::uint64_t kSpanMargin = 2'000'000'000;
constexpr auto kStatusLimit = std::chrono::seconds(30);
constexpr auto kPackLimit = std::chrono::hours(6);
// What the recorder's file mode writes at the default profiles, measured
// here (1.6 MB/s on 15 CPUs), and the free space its reserve keeps.
constexpr double kFileModeBytesPerCpuSecond = 110e3;
constexpr double kFileModeReserveBytes = 1024.0 * 1024 * 1024;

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

// Writes `text` to `path`; false with `error` naming the path and the
// system's reason (a full disk says "No space left on device").
bool writeTextFile(const std::string& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::size_t written = 0;
  while (fd >= 0 && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
  const int why = fd < 0 || written < text.size() ? errno : 0;
  if (fd >= 0 && ::close(fd) != 0 && written == text.size()) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  if (why != 0 || written < text.size()) {
    error = "cannot write " + path + ": " + std::strerror(why != 0 ? why : ENOSPC);
    return false;
  }
  return true;
}

// A folder whose file system has (almost) nothing left: what a failed
// write there most likely ran into.
bool outOfSpace(const std::string& path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 &&
         static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < (1u << 20);
}

// Hands what this run wrote to the user who asked for the elevation, on
// every way out once the folder is held, so nothing of theirs stays owned by
// root. In the output folder only the run's own files, by identity (the
// folder, the report and the ZIP are the user's already); a fallback folder
// root made for itself (0700) goes over whole.
class HandOverOnExit {
public:
  HandOverOnExit(const std::optional<OutputFolder>& output, const std::string& rescued,
                 const UserSide& user, Progress& progress)
      : output_(output), rescued_(rescued), user_(user), progress_(progress) {}
  ~HandOverOnExit() {
    if (!user_.elevated())
      return;
    std::string error;
    if (output_ && !output_->handOver(user_.owner(), user_.group(), error))
      progress_.message("ovk-capture: warning: " + error);
    if (!rescued_.empty() &&
        !handOver(HandOverTarget{user_.owner(), user_.group()}, rescued_, "", error))
      progress_.message("ovk-capture: warning: " + error);
  }
  HandOverOnExit(const HandOverOnExit&) = delete;
  HandOverOnExit& operator=(const HandOverOnExit&) = delete;

private:
  const std::optional<OutputFolder>& output_;
  // A fallback folder the recording was placed in instead, or empty.
  const std::string& rescued_;
  const UserSide& user_;
  Progress& progress_;
};

class CaptureRun {
public:
  CaptureRun(const CaptureRequest& request, SignalPipe& signals, Progress& progress)
      : request_(request), options_(request.options), plan_(request.plan), user_(request.user),
        progress_(progress), signals_(signals), set_(OVK::ProfileCommands::getProfileCommands()),
        folder_(plan_.folder), zip_(plan_.zip) {}

  int run();

private:
  int fail(const std::string& message) {
    progress_.message("ovk-capture: " + message);
    return kExitFailed;
  }
  // A failure once the recording runs: the recorder must not go on alone.
  int failRecording(const std::string& message) {
    cancelRecording();
    return fail(message);
  }
  void cancelRecording();
  bool logsIn(const std::string& folder) const;
  void logThroughFallback();
  int cancelled(const std::string& what) {
    cancellation_->settle();
    progress_.message("ovk-capture: cancelled: " + what);
    return exitForSignal(cancellation_->signal());
  }
  bool checkTools(std::string& perfVersion);
  RecorderStatus askRecorder();
  bool recorderIsRecording(std::string& said, std::optional<long>* perfPid = nullptr);
  bool makeFolder();
  void stopPacking();
  std::wstring libraryFolder(const std::string& folder) const;
  const RunAs* readerFor(const std::string& folder) const;
  std::string fileModeSpaceProblem() const;
  void warnOfRingSpan();
  int record(std::optional<int>& commandStatus);
  int stop();
  bool invokeStop(const std::string& folder, bool& launched,
                  const std::function<void()>& prepare = {});
  int recoverStop(const std::string& problem);
  bool reportIn(const std::string& folder) const;
  ReportOutcome readTheReport();
  int pack(Stage stage);
  int writeResults(const SystemInfo& info, std::string& summaryText, bool inFlight);
  int flight(const SystemInfo& info);
  std::string saveBundle(unsigned number, const std::string& reason, bool ending,
                         const SystemInfo& info);
  void removeBundle(const std::string& name);

  const CaptureRequest& request_;
  const CaptureOptions& options_;
  const OutputPlan& plan_;
  const UserSide& user_;
  Progress& progress_;
  SignalPipe& signals_;
  OVK::ProfileCommands& set_;
  // Where the results go: the output folder, or a fallback folder once the
  // output folder could not take the report. Main thread; the watcher reads
  // it only under the cancellation lock, while the main thread waits.
  std::string folder_;
  // The ZIP to make of folder_: the plan's, or a flight bundle's.
  std::string zip_;
  // The fallback folder the commands log to, once the output folder has
  // vanished or refuses its log; kept for the hand-over.
  std::string rescued_;
  // The output folder, held from its making on (OutputFolder.h).
  std::optional<OutputFolder> output_;
  // The pack-mode child while it runs, and its pidfd for the watcher (-1
  // when there is none); declared before cancellation_, so that the watcher
  // has ended before the child's descriptor is closed.
  std::optional<ChildProcess> packer_;
  std::atomic<int> packerPidfd_{-1};
  std::optional<Cancellation> cancellation_;
  // The perf of this capture's recording, as the recorder named it.
  std::optional<long> ourPerf_;
  // The stack files made beside the report, which the ZIP must hold too.
  std::vector<std::string> stackFiles_;
  // The recorded command's processes, followed while it runs.
  std::unique_ptr<CommandTree> commandTree_;
  Clock::time_point recordingBegan_;
  std::uint64_t recordingBeganNs_ = 0;
  // How much memory mode's rings hold, in seconds, when the recorder said.
  std::optional<long> ringSeconds_;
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
RecorderStatus CaptureRun::askRecorder() {
  const CapturedRun run =
      runCaptured({ovk::os::utf8FromWide(OVK::OS::getExecutable()), "-status"}, -1, kStatusLimit);
  const int code = run.status && WIFEXITED(*run.status) ? WEXITSTATUS(*run.status) : -1;
  RecorderStatus status =
      parseRecorderStatus(code, run.output.empty() ? run.errorOutput : run.output);
  if (status.said.empty())
    status.said = run.started ? "no answer" : "it could not be run";
  return status;
}

// The recorder names the perf that records ("perf pid N"), which tells one
// recording from another.
bool CaptureRun::recorderIsRecording(std::string& said, std::optional<long>* perfPid) {
  const RecorderStatus status = askRecorder();
  said = status.said;
  if (perfPid != nullptr)
    *perfPid = status.recording ? status.perfPid : std::nullopt;
  return status.recording;
}

// Whether the library can log a launch in `folder`: it launches nothing
// without its entry in recorder.log.
bool CaptureRun::logsIn(const std::string& folder) const {
  // The output folder is the held one, whatever its path leads to now; its
  // log is this run's own file, which the user may have replaced.
  if (output_ && folder == output_->path())
    return output_->stillThere() && output_->unusualEntryReason(kLogName).empty();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return false;
  const std::string log = folder + "/" + kLogName;
  if (::lstat(log.c_str(), &info) == 0)
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && ::access(log.c_str(), W_OK) == 0;
  return ::access(folder.c_str(), W_OK) == 0;
}

// Moves the command set's log to a fallback folder of the capture's own, so
// that a stop or cancel is logged there and still launches.
void CaptureRun::logThroughFallback() {
  if (!rescued_.empty() && logsIn(rescued_))
    return;
  for (const auto& parent : fallbackParents()) {
    std::string error;
    if (const auto made = makeFallbackFolder(parent, error)) {
      rescued_ = *made;
      set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::os::wideFromUtf8(rescued_));
      return;
    }
  }
}

// Every cancel of the capture's goes through here: when the output folder
// can no longer take the log, the cancel would launch nothing and perf would
// record on as root with nobody to end it.
void CaptureRun::cancelRecording() {
  if (!logsIn(folder_))
    logThroughFallback();
  set_.InvokeCancelCommand();
}

bool CaptureRun::reportIn(const std::string& folder) const {
  if (output_ && folder == output_->path()) {
    const auto size = output_->plainFileSize(kReportName);
    return size && *size > 0;
  }
  const std::string report = folder + "/" + kReportName;
  const std::int32_t size = OVK::getFileSize(ovk::os::wideFromUtf8(report));
  std::error_code ec;
  // getFileSize answers -1 for 2 GiB and more, too.
  return size > 0 ||
         (size == -1 && fs::is_regular_file(report, ec) && fs::file_size(report, ec) > 0);
}

// File mode writes all of the recording, and the stop moves it into the
// output folder: a duration that cannot fit is refused before it starts.
std::string CaptureRun::fileModeSpaceProblem() const {
  if (!options_.durationSeconds)
    return {};
  struct statvfs info {};
  if (::statvfs(folder_.c_str(), &info) != 0)
    return {};
  const double freeBytes = static_cast<double>(info.f_bavail) * info.f_frsize;
  const double expected = *options_.durationSeconds * kFileModeBytesPerCpuSecond *
                          static_cast<double>(std::max(1L, onlineCpuCount()));
  if (expected + kFileModeReserveBytes <= freeBytes)
    return {};
  char text[256];
  std::snprintf(text, sizeof text,
                "not enough free space for file mode: %.0f s write about %.0f MB here, and %s "
                "has %.0f MB free (leave out --file-mode to keep the most recent part in memory)",
                *options_.durationSeconds, expected / 1e6, folder_.c_str(), freeBytes / 1e6);
  return text;
}

// Memory mode keeps the most recent part: a longer recording is said to hold
// only its end, at the start, not discovered in the report.
void CaptureRun::warnOfRingSpan() {
  // File mode for a duration was checked against the free space before the
  // start; for a command or until stopped no length is known to check.
  if (options_.fileMode) {
    if (!options_.durationSeconds)
      progress_.message("ovk-capture: file mode: the free space is not checked for a command or "
                        "--until-stopped; the recorder ends the recording by itself when its "
                        "spool's free space falls below its reserve");
    return;
  }
  const RecorderStatus status = askRecorder();
  if (!status.ringSeconds)
    return;
  ringSeconds_ = *status.ringSeconds;
  const std::string seconds = std::to_string(*status.ringSeconds);
  if (!options_.durationSeconds)
    progress_.message("ovk-capture: memory mode: the report will hold about the last " + seconds +
                      " s (--file-mode keeps all of it)");
  else if (*options_.durationSeconds > static_cast<double>(*status.ringSeconds))
    progress_.message("ovk-capture: memory mode: the report will hold about the last " + seconds +
                      " s of the " + std::to_string(static_cast<long>(*options_.durationSeconds)) +
                      " s (--file-mode keeps all of it)");
}

bool CaptureRun::makeFolder() {
  std::string error;
  if (auto made = OutputFolder::make(plan_.folder, user_, error))
    output_.emplace(std::move(*made));
  if (!output_) {
    fail(error);
    return false;
  }
  // The library's log is this run's own file from the start: appended by
  // path, it must be a file this run made.
  if (!output_->writeNewFile(kLogName, "", error)) {
    fail(error);
    return false;
  }
  return true;
}

// The folder text the library and the recorder get: the held folder's
// /proc path for the output folder, which no rename or link can redirect.
std::wstring CaptureRun::libraryFolder(const std::string& folder) const {
  return ovk::os::wideFromUtf8(output_ && folder == output_->path() ? output_->heldPath() : folder);
}

// Who reads a report: the output folder is the user's, so its report is read
// as the user; a fallback folder is root's own, made 0700, and read as root.
const RunAs* CaptureRun::readerFor(const std::string& folder) const {
  const bool users = folder == plan_.folder || (output_ && folder == output_->path());
  return users ? user_.runAs() : nullptr;
}

void CaptureRun::stopPacking() {
  // Watcher thread: the packer removes its partial ZIP itself, as the user.
  const int pidfd = packerPidfd_.load();
  if (pidfd >= 0)
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
}

// From an active recording to the moment it should stop: the planned time
// has passed or the command has ended. Returns 0 to go on.
int CaptureRun::record(std::optional<int>& commandStatus) {
  std::string error;
  std::optional<ChildProcess> child =
      options_.command.empty()
          ? std::nullopt
          : user_.start(options_.command, ChildProcess::Streams::Inherit, error);
  if (!options_.command.empty() && !child)
    return failRecording("cannot run the command to record: " + error);
  if (child)
    commandTree_ = std::make_unique<CommandTree>(
        child->pid(),
        joinNames({fs::path(options_.command.front()).filename().string()}) +
            (options_.command.size() > 1
                 ? " " + joinNames({options_.command.begin() + 1, options_.command.end()})
                 : ""),
        true);
  const bool redraw = ::isatty(STDERR_FILENO) == 1;
  const auto began = Clock::now();
  // The perf of this recording, watched for an early end.
  struct PerfWatch {
    int fd = -1;
    ~PerfWatch() {
      if (fd >= 0)
        ::close(fd);
    }
  } perf;
  if (ourPerf_)
    perf.fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*ourPerf_), 0));
  // A running program given by --pid: followed as a command is, and
  // watched for its end.
  PerfWatch program;
  if (options_.pid) {
    program.fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*options_.pid), 0));
    if (program.fd < 0)
      return failRecording("cannot follow --pid " + std::to_string(*options_.pid) + ": " +
                           std::strerror(errno));
    std::ifstream comm("/proc/" + std::to_string(*options_.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    commandTree_ = std::make_unique<CommandTree>(*options_.pid, name, false);
  }
  ProgressState state;
  state.step = Step::Recording;
  state.total = options_.durationSeconds;
  if (!options_.command.empty())
    state.command = fs::path(options_.command.front()).filename().string();
  else if (options_.pid)
    state.command = commandTree_->record().name;
  for (;;) {
    state.elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    progress_.show(state);
    if (state.total && state.elapsed >= *state.total)
      break;
    double wait = redraw ? 0.2 : 1.0;
    if (state.total)
      wait = std::min(wait, *state.total - state.elapsed);
    pollfd entries[4] = {{cancellation_->wakeFd(), POLLIN, 0},
                         {child ? child->pidfd() : program.fd, POLLIN, 0},
                         {cancellation_->stopFd(), POLLIN, 0},
                         {perf.fd, POLLIN, 0}};
    const int timeout = std::max(1, static_cast<int>(wait * 1000.0 + 0.5));
    const int ready = ::poll(entries, 4, timeout);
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
      commandTree_->finish(commandStatus);
      break;
    }
    if (program.fd >= 0 && (entries[1].revents & POLLIN) != 0)
      break;
    // The first Ctrl-C of a recording until stopped: stop, and keep it.
    if (cancellation_->stopRequested())
      break;
    // perf ended early (killed, its disk full, its lifetime over): the stop
    // places what it wrote, now rather than at the planned end.
    if ((entries[3].revents & POLLIN) != 0)
      break;
  }
  if (commandTree_)
    commandTree_->finish(commandStatus);
  return 0;
}

// Launches the stop into `folder` (logged there) and waits for it. False
// when a signal arrived meanwhile.
bool CaptureRun::invokeStop(const std::string& folder, bool& launched,
                            const std::function<void()>& prepare) {
  launched = false;
  if (!cancellation_->enter(Stage::Stopping, [&] {
        ProgressState state;
        state.step = Step::Stopping;
        progress_.show(state);
        // Under the cancellation lock: the watcher's cancel uses the same
        // commands.
        if (prepare)
          prepare();
        launched = set_.StopCommand()->Invoke(libraryFolder(folder));
      }))
    return false;
  if (launched)
    set_.Wait();
  return cancellation_->signal() == 0;
}

int CaptureRun::stop() {
  // Another host's start sequence cancels whatever records before it starts
  // its own; stopping then would end that one and take its report for ours.
  if (ourPerf_) {
    const RecorderStatus status = askRecorder();
    if (cancellation_->signal() != 0)
      return cancelled("the recording was discarded");
    if (status.perfPid != ourPerf_)
      return fail("this recording was ended by someone else (the recorder's status: " +
                  status.said + "); nothing was stopped");
    // Our own perf, gone with its data: the recorder says how it ended.
    if (!status.holdsReport) {
      cancelRecording();
      return fail("the recording was lost (the recorder's status: " + status.said + ")");
    }
    // perf ended by itself (killed, its disk full, its lifetime over): what
    // it wrote is still ours to place.
    if (!status.recording)
      progress_.message("ovk-capture: the recording ended before the stop (" + status.said +
                        "); placing what perf recorded");
  }
  bool launched = false;
  if (!logsIn(folder_))
    return recoverStop("the output folder " + folder_ + " can no longer take the recorder's log");
  if (!invokeStop(folder_, launched))
    return cancelled("the recording was discarded");
  if (launched && reportIn(folder_))
    return 0;
  return recoverStop(launched ? "the recorder left no report at " + folder_ + "/" + kReportName
                              : "cannot launch the recorder to stop the recording (see " + folder_ +
                                    "/" + kLogName + ")");
}

// A stop that placed no report: whatever the recorder still holds is placed
// again, into the output folder or a fallback folder, and discarded only
// when the recorder holds nothing.
int CaptureRun::recoverStop(const std::string& problem) {
  std::vector<std::string> candidates;
  if (logsIn(folder_) && !outOfSpace(folder_))
    candidates.push_back(folder_);
  for (const auto& parent : fallbackParents())
    candidates.push_back(parent);
  std::vector<std::string> tried;
  for (const auto& candidate : candidates) {
    const RecorderStatus status = askRecorder();
    if (cancellation_->signal() != 0)
      return cancelled("the recording was discarded");
    if (!status.holdsReport || (ourPerf_ && status.perfPid != ourPerf_)) {
      // Nothing left to place; what a failed recording left is cleared.
      if (!status.holdsReport && status.perfPid == ourPerf_)
        cancelRecording();
      return fail(problem + "; the recorder holds no report (its status: " + status.said +
                  "; its log: " + folder_ + "/" + kLogName + ")");
    }
    std::string folder = candidate;
    if (candidate != folder_) {
      std::string error;
      const auto made = makeFallbackFolder(candidate, error);
      if (!made) {
        tried.push_back(error);
        continue;
      }
      folder = *made;
    }
    // The library launches nothing without its log entry: the stop is
    // logged in the folder it places into.
    const auto moveThere = [&] {
      set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::os::wideFromUtf8(folder));
      *set_.StopCommand() = OVK::ProfileCommand(
          L"-stop \"" + ovk::os::wideFromUtf8(folder + "/" + kReportName) + L"\" -skipPdbGen");
    };
    bool launched = false;
    if (!invokeStop(folder, launched,
                    folder != folder_ ? std::function<void()>(moveThere) : std::function<void()>()))
      return cancelled("the recording was discarded");
    if (launched && reportIn(folder)) {
      if (folder != folder_) {
        progress_.message("ovk-capture: " + problem + "; the recording was placed in " + folder +
                          " instead");
        // Under the lock: the watcher's cancel reads where the log goes.
        if (!cancellation_->enter(Stage::Stopping, [&] {
              rescued_ = folder;
              folder_ = folder;
            }))
          return cancelled("the recording was discarded");
      }
      return 0;
    }
    tried.push_back(folder);
    if (folder != folder_) {
      std::error_code ec;
      fs::remove(folder + "/" + kLogName, ec);
      fs::remove(folder, ec);
    }
  }
  std::string where;
  for (const auto& place : tried)
    where += (where.empty() ? "" : ", ") + place;
  const std::string recorder = ovk::os::utf8FromWide(OVK::OS::getExecutable());
  return fail(problem + "; no folder took the report (tried " + where +
              "); the recorder keeps the recording: place it with " + recorder +
              " -stop PATH, or discard it with " + recorder + " -cancel");
}

// The report is read once, by the user side's one entry: the summary, the
// folded stacks and the page.
ReportOutcome CaptureRun::readTheReport() {
  ReportRequest request;
  StacksRequest& stacks = request.stacks;
  stacks.folder = folder_;
  stacks.report = folder_ + "/" + kReportName;
  stacks.page = !options_.noPage;
  stacks.label = fs::path(folder_).filename().string();
  stacks.cancelFd = cancellation_->wakeFd();
  // perf script reads the report as whoever may (readerFor); the files go
  // through the held folder.
  stacks.as = readerFor(folder_);
  if (output_ && folder_ == output_->path()) {
    stacks.readFolder = output_->heldPath();
    stacks.write = [this](const std::string& name, const std::string& text) {
      std::string ignored;
      return output_->writeNewFile(name, text, ignored);
    };
  }
  if (commandTree_)
    stacks.command = commandTree_->record();
  request.recordedSeconds = std::chrono::duration<double>(Clock::now() - recordingBegan_).count();
  // The samples lie between the start and now; memory mode's rings hold
  // only the last part of a longer recording.
  const std::uint64_t now = monotonicNow();
  std::uint64_t first = recordingBeganNs_ - std::min(recordingBeganNs_, kSpanMargin);
  if (ringSeconds_ && *ringSeconds_ > 0)
    first =
        std::max(first, now - std::min<std::uint64_t>(
                                  now, static_cast<std::uint64_t>(*ringSeconds_) * 1100000000ull));
  request.span = std::make_pair(first, now);
  const auto began = Clock::now();
  request.progress = [&](const std::string& detail) {
    ProgressState state;
    state.step = Step::Summarising;
    state.elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    state.detail = detail;
    progress_.show(state);
  };
  // The bundle's pprof profile and symbols come from the same fold. Symbols
  // are collected only with the rights of whoever gets the folder: a rescued
  // report, read as root, gets none.
  const std::time_t stopped = std::time(nullptr);
  const std::time_t started = stopped - static_cast<std::time_t>(request.recordedSeconds + 0.5);
  request.writers.push_back([&](const StackFold& fold, ReportOutcome& outcome) {
    BundleRequest bundle{{folder_, stacks.report, stacks.perf,
                          ovk::os::utf8FromWide(OVK::OS::getExecutable()), stacks.as,
                          stacks.cancelFd},
                         !options_.noSymbols && (stacks.as != nullptr || !user_.elevated()),
                         started,
                         stopped,
                         [&](const std::string& name, const std::string& text) {
                           if (stacks.write)
                             return stacks.write(name, text);
                           std::string ignored;
                           return writeTextFile(folder_ + "/" + name, text, ignored);
                         }};
    BundleOutcome made = writeBundleFromFold(fold, bundle);
    outcome.written.insert(outcome.written.end(), made.written.begin(), made.written.end());
    outcome.lines.insert(outcome.lines.end(), made.lines.begin(), made.lines.end());
  });
  return readReport(request);
}

int CaptureRun::pack(Stage stage) {
  // The packer reads the user's folder and makes the user's ZIP, so it runs
  // as the user: this tool in its pack mode, driving the library's archiver,
  // checking the ZIP and removing a partial one. It gets the folder's own
  // path: the user's rights decide what it reaches.
  const std::string self = ovk::os::utf8FromWide(OVK::OS::getExecutableFilePath());
  // The pack mode is this very program: a sanitizer build checks it with
  // the options it checks the tool with.
  std::optional<RunAs> packerAs;
  if (user_.runAs() != nullptr) {
    packerAs = *user_.runAs();
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name))
        packerAs->environment.push_back(std::string(name) + "=" + value);
  }
  std::string error;
  if (!cancellation_->enter(stage, [&] {
        ProgressState state;
        state.step = Step::Packing;
        progress_.show(state);
        auto packer = ChildProcess::start(packArguments(self, folder_, zip_, stackFiles_),
                                          ChildProcess::Streams::Capture, error,
                                          packerAs ? &*packerAs : nullptr);
        if (packer) {
          packer_.emplace(std::move(*packer));
          packerPidfd_.store(packer_->pidfd());
        }
      }))
    return cancelled("no ZIP was made; the recording is in " + folder_);
  if (!packer_)
    return fail("cannot start the packing: " + error + "; the recording is in " + folder_);
  const CapturedRun run = collect(*packer_, -1, kPackLimit);
  if (cancellation_->signal() != 0) {
    cancellation_->settle();
    return cancelled("the archiver was stopped and the partial ZIP removed; the recording is in " +
                     folder_);
  }
  if (!run.status || !WIFEXITED(*run.status) || WEXITSTATUS(*run.status) != 0) {
    const std::string why = run.errorOutput.substr(0, run.errorOutput.find('\n'));
    return fail((why.empty()
                     ? "the packing failed (" + describeWaitStatus(run.status.value_or(0)) + ")"
                     : why) +
                "; the recording is in " + folder_);
  }
  return 0;
}

// The summary, the stacks, the system description and the ZIP of the report
// in folder_.
int CaptureRun::writeResults(const SystemInfo& info, std::string& summaryText, bool inFlight) {
  // A flight saves its bundles while it records: a first Ctrl-C meanwhile
  // ends the flight once the bundle is whole.
  if (!inFlight && !cancellation_->enter(Stage::Summarising, [&] {
        ProgressState state;
        state.step = Step::Summarising;
        progress_.show(state);
      }))
    return cancelled("no ZIP was made; the recording is in " + folder_);
  const ReportOutcome read = readTheReport();
  if (read.interrupted)
    return cancelled("no ZIP was made; the recording is in " + folder_);
  stackFiles_ = read.written;
  summaryText = read.summary;

  std::string writeError;
  const bool written =
      output_ && folder_ == output_->path()
          ? output_->writeNewFile(kSystemInfoName, systemInfoText(info), writeError) &&
                output_->writeNewFile(kSummaryName, summaryText, writeError)
          : writeTextFile(folder_ + "/" + kSystemInfoName, systemInfoText(info), writeError) &&
                writeTextFile(folder_ + "/" + kSummaryName, summaryText, writeError);
  if (!written)
    return fail(writeError + "; the report is in " + folder_);

  if (!options_.noZip) {
    if (const int status = pack(inFlight ? Stage::Recording : Stage::Packing); status != 0)
      return status;
  }
  return 0;
}

// Moves the held folder in `from` into `to`: OutputFolder is moved, never
// assigned.
void moveFolder(std::optional<OutputFolder>& from, std::optional<OutputFolder>& to) {
  to.reset();
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

// One bundle of a flight: a folder of its own inside the output folder, made
// and held as the output folder is, with the snapshot (or, at the flight's
// end by itself, the stop) placed in it, then everything a capture writes.
std::string CaptureRun::saveBundle(unsigned number, const std::string& reason, bool ending,
                                   const SystemInfo& base) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[64];
  std::snprintf(name, sizeof name, "snapshot-%03u-%04d%02d%02d-%02d%02d%02d", number,
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  const std::string path = plan_.folder + "/" + name;
  std::string error;
  auto made = OutputFolder::make(path, user_, error);
  if (!made || !made->writeNewFile(kLogName, "", error)) {
    progress_.message("ovk-capture: bundle " + std::to_string(number) + " (" + reason +
                      ") not saved: " + error);
    return {};
  }
  std::optional<OutputFolder> flightFolder, bundle;
  bundle.emplace(std::move(*made));
  moveFolder(output_, flightFolder);
  moveFolder(bundle, output_);
  folder_ = path;
  zip_ = options_.noZip ? std::string() : path + ".zip";
  const std::wstring report = ovk::os::wideFromUtf8(output_->heldPath() + "/" + kReportName);
  bool launched = false;
  if (ending) {
    invokeStop(folder_, launched, [&] {
      *set_.StopCommand() = OVK::ProfileCommand(L"-stop \"" + report + L"\" -skipPdbGen");
    });
  } else {
    OVK::ProfileCommand snapshot(L"-snapshot \"" + report + L"\" -skipPdbGen");
    cancellation_->enter(Stage::Recording,
                         [&] { launched = snapshot.Invoke(libraryFolder(folder_)); });
    if (launched)
      snapshot.Wait();
  }
  int status = kExitFailed;
  if (!launched || !reportIn(folder_)) {
    progress_.message("ovk-capture: bundle " + std::to_string(number) + " (" + reason +
                      "): the recorder placed no report (see " + path + "/" + kLogName + ")");
  } else {
    SystemInfo info = base;
    info.stopped = now;
    std::string summaryText;
    status = writeResults(info, summaryText, true);
  }
  if (!output_->handOver(user_.owner(), user_.group(), error))
    progress_.message("ovk-capture: warning: " + error);
  moveFolder(output_, bundle);
  moveFolder(flightFolder, output_);
  folder_ = plan_.folder;
  zip_ = plan_.zip;
  return status == 0 ? std::string(name) : std::string();
}

// --keep: an older bundle goes, as the user whose folder it is in.
void CaptureRun::removeBundle(const std::string& name) {
  const std::string path = plan_.folder + "/" + name;
  const CapturedRun removal = runCaptured({"rm", "-rf", "--", path, path + ".zip"}, -1,
                                          std::chrono::minutes(5), readerFor(plan_.folder));
  if (!removal.status || *removal.status != 0)
    progress_.message("ovk-capture: could not remove the older bundle " + path + ": " +
                      removal.errorOutput.substr(0, removal.errorOutput.find('\n')));
}

// Records until Ctrl-C and saves a bundle on each trigger (FlightLoop.h);
// the bundles stay, the recording goes at the end.
int CaptureRun::flight(const SystemInfo& info) {
  FlightSetting setting;
  setting.options = &options_;
  setting.owner = user_.owner();
  setting.ringSeconds = askRecorder().ringSeconds.value_or(0);
  if (ourPerf_)
    setting.perfFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*ourPerf_), 0));
  const FlightHooks hooks{
      [&](unsigned number, const std::string& reason) {
        return saveBundle(number, reason, false, info);
      },
      [&](unsigned number) { return saveBundle(number, "the recording's end", true, info); },
      [&](const std::string& name) { removeBundle(name); }};
  const int result = runFlight(setting, hooks, *cancellation_, progress_);
  if (setting.perfFd >= 0)
    ::close(setting.perfFd);
  if (cancellation_->signal() != 0)
    return cancelled("the recording was discarded; the bundles saved are in " + plan_.folder);
  // The last bundle holds what led up to the end; the rest goes.
  cancelRecording();
  cancellation_->enter(Stage::Finished);
  progress_.finish();
  std::printf("Folder: %s\n", plan_.folder.c_str());
  std::fflush(stdout);
  return result == 0 ? kExitDone : result;
}

int CaptureRun::run() {
  std::string perfVersion;
  if (!checkTools(perfVersion))
    return kExitFailed;
  // The start sequence cancels between its two starts, which would end
  // another host's recording; and a start that failed because one is under
  // way would leave that one to be stopped as if it were ours.
  // A recording that someone's capture left (killed outright), or its
  // data that a stop can still place, is not ours to clear: the start
  // sequence would discard it.
  std::string said;
  if (const RecorderStatus earlier = askRecorder(); earlier.holdsReport) {
    const std::string recorder = ovk::os::utf8FromWide(OVK::OS::getExecutable());
    return fail(std::string(earlier.recording ? "another recording is in progress"
                                              : "the recorder holds an earlier recording") +
                " (" + earlier.said + "); " + (earlier.recording ? "wait for it to end, or " : "") +
                "keep it with: " + recorder +
                " -stop /path/to/Report.etl -skipPdbGen, or discard "
                "it with: " +
                recorder + " -cancel");
  }
  if (!makeFolder())
    return kExitFailed;
  HandOverOnExit handOver(output_, rescued_, user_, progress_);

  cancellation_.emplace(
      signals_,
      Cancellation::Actions{
          [this] { cancelRecording(); }, [this] { stopPacking(); },
          [this](int signal, bool first) {
            const char* name = ::sigabbrev_np(signal);
            progress_.message(
                std::string("ovk-capture: SIG") + (name != nullptr ? name : "?") +
                (first ? ": cancelling, please wait" : ": still cancelling, please wait"));
          },
          [this](int signal) {
            const char* name = ::sigabbrev_np(signal);
            progress_.message(std::string("ovk-capture: SIG") + (name != nullptr ? name : "?") +
                              ": stopping and keeping the recording (Ctrl-C "
                              "again discards it)");
          }});
  if (options_.untilStopped || options_.flight)
    cancellation_->keepOnFirstSignal();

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
  set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, libraryFolder(folder_));
  set_.StartCommand()->SetProfiles(joinNames(options_.profiles));
  if (options_.fileMode) {
    if (const std::string problem = fileModeSpaceProblem(); !problem.empty())
      return fail(problem);
    // The start command's arguments, with the recorder's file mode after the
    // profiles.
    *set_.StartCommand() =
        OVK::ProfileCommandStart(set_.StartCommand()->Arguments() + L" -filemode");
  }
  if (options_.flight)
    *set_.StartCommand() = OVK::ProfileCommandStart(set_.StartCommand()->Arguments() + L" -flight");
  // As -filemode: after the profiles, until the root core's start message
  // carries it by name.
  if (!options_.callGraph.empty())
    *set_.StartCommand() = OVK::ProfileCommandStart(
        set_.StartCommand()->Arguments() + L" -callgraph " +
        std::wstring(options_.callGraph.begin(), options_.callGraph.end()));
  ProgressState starting;
  starting.profiles = joinNames(options_.profiles);
  progress_.show(starting);
  info.started = std::time(nullptr);
  set_.InvokeStartCommand();
  if (!cancellation_->enter(Stage::Recording)) {
    // The watcher leaves a start under way alone; the cancel is ours.
    cancelRecording();
    return cancelled("the recording was discarded");
  }
  if (!recorderIsRecording(said, &ourPerf_)) {
    if (cancellation_->signal() != 0)
      return cancelled("the recording was discarded");
    return failRecording("the recorder did not start a recording (its status: " + said +
                         "); check that perf can record here, for example with: perf record -a -o "
                         "/dev/null -- true");
  }

  recordingBegan_ = Clock::now();
  recordingBeganNs_ = monotonicNow();
  if (options_.flight)
    return flight(info);
  warnOfRingSpan();
  std::optional<int> commandStatus;
  if (const int status = record(commandStatus); status != 0)
    return status;
  if (const int status = stop(); status != 0)
    return status;
  info.stopped = std::time(nullptr);
  if (commandStatus)
    info.commandOutcome = describeWaitStatus(*commandStatus);

  std::string summaryText;
  if (const int status = writeResults(info, summaryText, false); status != 0)
    return status;
  cancellation_->enter(Stage::Finished);
  progress_.finish();

  std::error_code ec;
  if (!options_.noZip)
    std::printf("ZIP: %s (%s)\n", zip_.c_str(), humanSize(fs::file_size(zip_, ec)).c_str());
  std::printf("Folder: %s\n", folder_.c_str());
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
