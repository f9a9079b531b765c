#include "run/Capture.h"
#include "bundle/BundleFromFold.h"

#include "channel/StartRequest.h"
#include "children/ChildProcess.h"
#include "cli/CaptureExitCodes.h"
#include "fold/CommandTree.h"
#include "output/OutputFolder.h"
#include "pack/PackZip.h"
#include "process/ProgramLookup.h"
#include "report/CaptureStacks.h"
#include "report/ReportReading.h"
#include "report/SystemInfo.h"
#include "run/FlightLoop.h"
#include "signals/Cancellation.h"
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
#include <memory>
#include <optional>
#include <poll.h>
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
constexpr const char* kSystemInfoName = "system-info.txt";
constexpr const char* kSummaryName = "summary.txt";
constexpr auto kPerfVersionLimit = std::chrono::seconds(30);
constexpr auto kCommandGrace = std::chrono::seconds(3);
// The recording was on a little before the tool's own clock says it was.
constexpr std::uint64_t kSpanMargin = 2'000'000'000;
// What the recorder's file mode writes at the default profiles, measured
// here (1.6 MB/s on 15 CPUs), and the free space its reserve keeps.
constexpr double kFileModeBytesPerCpuSecond = 110e3;
constexpr double kFileModeReserveBytes = 1024.0 * 1024 * 1024;

// The core's words whose rest is free text (core/CoreSession.h).
const std::vector<std::string> kCoreTextVerbs{"note", "rescued", "failed", "refused", "unelevated"};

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

std::string signalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return std::string("SIG") + (name != nullptr ? name : "?");
}

// Writes `text` to `path`; false with `error` naming the path and the
// system's reason (a full disk says "No space left on device").
bool writeTextFile(const std::string& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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

class CaptureRun {
public:
  CaptureRun(const CaptureRequest& request, SignalPipe& signals, Progress& progress, CoreLink& core)
      : request_(request), options_(request.options), plan_(request.plan), user_(request.user),
        progress_(progress), signals_(signals), core_(core), folder_(plan_.folder),
        zip_(plan_.zip) {}

  int run();

private:
  int fail(const std::string& message) {
    progress_.message("ovk-capture: " + message);
    return kExitFailed;
  }
  int cancelled(const std::string& what) {
    cancellation_->settle();
    progress_.message("ovk-capture: cancelled: " + what);
    return exitForSignal(cancellation_->signal());
  }
  // Channel: one message from the core, or why there is none.
  enum class Heard { Message, Closed, Bad };
  Heard hear(ChannelMessage& message, std::string& error);
  // Until a message other than a note arrives; notes are shown on the way.
  Heard awaitAnswer(ChannelMessage& message, std::string& error, int wakeFd = -1);
  bool takeUnasked(const ChannelMessage& message);
  bool hearCore(bool readable, std::vector<ForwardedEvent>& events);
  void tell(const char* verb) {
    ChannelMessage message;
    message.verb = verb;
    std::string ignored;
    core_.channel().send(message, ignored);
  }
  int coreGone(const std::string& error, const char* when);
  bool checkTools(std::string& perfVersion);
  bool makeFolder();
  std::string fileModeSpaceProblem() const;
  void warnOfRingSpan(const std::optional<long>& ringSeconds);
  int startRecording();
  int record(std::optional<int>& commandStatus);
  int stop();
  ReportOutcome readTheReport();
  int pack(Stage stage);
  int writeResults(const SystemInfo& info, std::string& summaryText, bool inFlight,
                   int interruptedBy = 0, double recordedSeconds = 0);
  int flight(const SystemInfo& info);
  std::string saveBundle(unsigned number, const std::string& reason, bool ending,
                         const SystemInfo& info);
  void removeBundle(const std::string& name);
  void removeRefusedFolder();

  const CaptureRequest& request_;
  const CaptureOptions& options_;
  const OutputPlan& plan_;
  const UserSide& user_;
  Progress& progress_;
  SignalPipe& signals_;
  CoreLink& core_;
  // Where the results are: the output folder, or the rescue folder the core
  // placed the report in (the user's by then). Main thread only.
  std::string folder_;
  // The ZIP to make of folder_: the plan's, or a flight bundle's.
  std::string zip_;
  // The output folder, held from its making on (OutputFolder.h).
  std::optional<OutputFolder> output_;
  // Set by the watcher before it stops the archiver; read by the main thread.
  std::atomic<bool> packStopped_{false};
  // The signal that stopped and kept the recording early, or 0; set by the
  // watcher, read by the main thread.
  std::atomic<int> interruptedBy_{0};
  std::optional<Cancellation> cancellation_;
  // The stack files made beside the report, which the ZIP must hold too.
  std::vector<std::string> stackFiles_;
  // The recorded command's processes, followed while it runs.
  std::unique_ptr<CommandTree> commandTree_;
  Clock::time_point recordingBegan_;
  std::uint64_t recordingBeganNs_ = 0;
  // How much memory mode's rings hold, in seconds, when the recorder said.
  std::optional<long> ringSeconds_;
  // The recording's perf, as the core named it.
  std::optional<long> ourPerf_;
  // The process events the core forwarded in a flight, wherever the
  // channel was read, until the flight's loop takes them. Main thread.
  std::vector<ForwardedEvent> heardEvents_;
};

CaptureRun::Heard CaptureRun::hear(ChannelMessage& message, std::string& error) {
  switch (core_.channel().receive(message, kCoreTextVerbs, {}, error)) {
  case Channel::Got::Message:
    return Heard::Message;
  case Channel::Got::Closed:
    return Heard::Closed;
  case Channel::Got::Bad:
    break;
  }
  return Heard::Bad;
}

CaptureRun::Heard CaptureRun::awaitAnswer(ChannelMessage& message, std::string& error, int wakeFd) {
  bool woken = false;
  for (;;) {
    if (wakeFd >= 0 && !woken && !core_.channel().buffered()) {
      pollfd entries[2] = {{core_.channel().fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0 && errno != EINTR)
        return Heard::Bad;
      if ((entries[1].revents & POLLIN) != 0 && (entries[0].revents & POLLIN) == 0) {
        // A signal while the core starts: nothing worth keeping yet.
        woken = true;
        tell("discard");
        continue;
      }
    }
    const Heard heard = hear(message, error);
    if (heard != Heard::Message || !takeUnasked(message))
      return heard;
  }
}

// The core's words that answer nothing: a note (shown), perf's own end
// (which matters only while waiting to stop, record(), and to a flight,
// which watches perf itself) and a flight's process events (kept for its
// loop). False for any other message.
bool CaptureRun::takeUnasked(const ChannelMessage& message) {
  if (message.verb == "note")
    progress_.message("ovk-capture: " + message.text);
  else if (message.verb == "process") {
    std::string error;
    if (const auto event = parseProcessEventMessage(message, error))
      heardEvents_.push_back(*event);
    else
      progress_.message("ovk-capture: warning: the capture's root core sent " + error);
  } else if (message.verb != "ended")
    return false;
  return true;
}

// A flight's loop (FlightHooks::hearCore): what the core said while nothing
// was asked of it.
bool CaptureRun::hearCore(bool readable, std::vector<ForwardedEvent>& events) {
  while (readable || core_.channel().buffered()) {
    readable = false;
    ChannelMessage message;
    std::string error;
    const Heard heard = hear(message, error);
    if (heard != Heard::Message || !takeUnasked(message)) {
      coreGone(heard == Heard::Message ? "'" + message.verb + "'" : error, "during the flight");
      return false;
    }
  }
  events.swap(heardEvents_);
  heardEvents_.clear();
  return true;
}

int CaptureRun::coreGone(const std::string& error, const char* when) {
  if (!error.empty())
    return fail("the capture's root core said something out of turn " + std::string(when) + " (" +
                error + ")");
  return fail(std::string("the capture's root core ended ") + when +
              "; whatever it recorded it stopped and kept (see the recorder's log)");
}

bool CaptureRun::checkTools(std::string& perfVersion) {
  // Each is checked before anything starts, so that a missing one costs
  // nothing and leaves nothing behind. The recorder is the core's to check.
  const CapturedRun version =
      runCaptured({"perf", "--version"}, -1, kPerfVersionLimit, user_.runAs());
  if (version.exitCode != 0) {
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

bool CaptureRun::makeFolder() {
  std::string error;
  if (auto made = OutputFolder::make(plan_.folder, user_, error))
    output_.emplace(std::move(*made));
  if (!output_) {
    fail(error);
    return false;
  }
  return true;
}

// A refused start leaves nothing: the folder this run made is still empty.
void CaptureRun::removeRefusedFolder() {
  if (output_ && output_->madeHere())
    ::rmdir(plan_.folder.c_str());
}

// File mode writes all of the recording, and the stop moves it into the
// output folder: a duration that cannot fit is refused before it starts.
std::string CaptureRun::fileModeSpaceProblem() const {
  if (!options_.durationSeconds)
    return {};
  struct statvfs info {};
  if (::statvfs(plan_.folder.c_str(), &info) != 0)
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
                *options_.durationSeconds, expected / 1e6, plan_.folder.c_str(), freeBytes / 1e6);
  return text;
}

// Memory mode keeps the most recent part: a longer recording is said to hold
// only its end, at the start, not discovered in the report.
void CaptureRun::warnOfRingSpan(const std::optional<long>& ringSeconds) {
  // File mode for a duration was checked against the free space before the
  // start; for a command or until stopped no length is known to check.
  if (options_.fileMode) {
    if (!options_.durationSeconds)
      progress_.message("ovk-capture: file mode: the free space is not checked for a command or "
                        "--until-stopped; the recorder ends the recording by itself when its "
                        "spool's free space falls below its reserve");
    return;
  }
  if (!ringSeconds)
    return;
  ringSeconds_ = *ringSeconds;
  const std::string seconds = std::to_string(*ringSeconds);
  if (!options_.durationSeconds)
    progress_.message("ovk-capture: memory mode: the report will hold about the last " + seconds +
                      " s (--file-mode keeps all of it)");
  else if (*options_.durationSeconds > static_cast<double>(*ringSeconds))
    progress_.message("ovk-capture: memory mode: the report will hold about the last " + seconds +
                      " s of the " + std::to_string(static_cast<long>(*options_.durationSeconds)) +
                      " s (--file-mode keeps all of it)");
}

// Asks the core to start, with the output folder's descriptor. 0 once the
// recording runs.
int CaptureRun::startRecording() {
  StartRequest request;
  request.profiles = options_.profiles;
  request.fileMode = options_.fileMode;
  request.flight = options_.flight;
  request.callGraph = options_.callGraph;
  for (const auto& trigger : options_.triggers.processes)
    (trigger.onExit ? request.exitNames : request.startNames).push_back(trigger.name);
  ChannelMessage start = startMessage(request);
  start.fd = output_->fd();
  std::string error;
  // A core that could not even begin has said why before it ended: its
  // answer is read even when the start could not be sent.
  core_.channel().send(start, error);
  error.clear();
  ChannelMessage answer;
  const Heard heard = awaitAnswer(answer, error, cancellation_->wakeFd());
  if (heard == Heard::Closed && error.empty()) {
    removeRefusedFolder();
    int status = kExitFailed;
    const std::string why = core_.whyNoAnswer(status);
    progress_.message("ovk-capture: " + why);
    return status;
  }
  if (heard != Heard::Message)
    return coreGone(error, "at the start");
  if (answer.verb == "refused" || answer.verb == "unelevated") {
    removeRefusedFolder();
    progress_.message("ovk-capture: " + answer.text);
    return answer.verb == "unelevated" ? kExitNeedsAdministrator : kExitFailed;
  }
  if (answer.verb == "discarded")
    return cancelled("the recording was discarded");
  if (answer.verb == "failed")
    return fail(answer.text);
  if (answer.verb != "recording")
    return coreGone("'" + answer.verb + "'", "at the start");
  if (!cancellation_->enter(Stage::Recording)) {
    tell("discard");
    awaitAnswer(answer, error);
    return cancelled("the recording was discarded");
  }
  std::optional<long> ring;
  if (const auto value = answer.field("ring"))
    ring = std::strtol(value->c_str(), nullptr, 10);
  if (const auto value = answer.field("perf"))
    ourPerf_ = std::strtol(value->c_str(), nullptr, 10);
  if (options_.flight)
    ringSeconds_ = ring;
  else
    warnOfRingSpan(ring);
  return 0;
}

// From an active recording to the moment it should stop: the planned time
// has passed, the command has ended, perf has ended, or the first signal
// asked to stop and keep. Returns 0 to go on to the stop.
int CaptureRun::record(std::optional<int>& commandStatus) {
  std::string error;
  std::optional<ChildProcess> child =
      options_.command.empty()
          ? std::nullopt
          : user_.start(options_.command, ChildProcess::Streams::Inherit, error);
  if (!options_.command.empty() && !child) {
    tell("discard");
    ChannelMessage ignored;
    awaitAnswer(ignored, error);
    return fail("cannot run the command to record: " + error);
  }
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
  // A running program given by --pid: followed as a command is, and
  // watched for its end.
  struct ProgramWatch {
    int fd = -1;
    ~ProgramWatch() {
      if (fd >= 0)
        ::close(fd);
    }
  } program;
  if (options_.pid) {
    program.fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*options_.pid), 0));
    if (program.fd < 0) {
      const std::string why = std::strerror(errno);
      tell("discard");
      ChannelMessage ignored;
      awaitAnswer(ignored, error);
      return fail("cannot follow --pid " + std::to_string(*options_.pid) + ": " + why);
    }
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
                         {core_.channel().fd(), POLLIN, 0}};
    const int timeout = std::max(1, static_cast<int>(wait * 1000.0 + 0.5));
    const int ready = core_.channel().buffered() ? 1 : ::poll(entries, 4, timeout);
    if (ready < 0 && errno != EINTR) {
      tell("discard");
      return fail(std::string("cannot wait: ") + std::strerror(errno));
    }
    if (cancellation_->signal() != 0) {
      // The watcher has asked the core to discard; the command goes too.
      if (child)
        child->terminate(kCommandGrace);
      ChannelMessage answer;
      awaitAnswer(answer, error);
      return cancelled("the recording was discarded");
    }
    if (child && (entries[1].revents & POLLIN) != 0) {
      commandStatus = child->wait();
      commandTree_->finish(commandStatus);
      break;
    }
    if (program.fd >= 0 && (entries[1].revents & POLLIN) != 0)
      break;
    if (cancellation_->stopRequested()) {
      // The command got the terminal's Ctrl-C itself; it has a moment to end
      // on its own before it is ended.
      if (child) {
        pollfd done{child->pidfd(), POLLIN, 0};
        const auto deadline = Clock::now() + kCommandGrace;
        while (Clock::now() < deadline && cancellation_->signal() == 0 &&
               ::poll(&done, 1, 50) == 0) {
        }
        commandStatus =
            (done.revents & POLLIN) != 0 ? child->wait() : child->terminate(kCommandGrace);
      }
      break;
    }
    if ((entries[3].revents & (POLLIN | POLLHUP)) != 0 || core_.channel().buffered()) {
      ChannelMessage message;
      const Heard heard = hear(message, error);
      if (heard == Heard::Message && message.verb == "note") {
        progress_.message("ovk-capture: " + message.text);
        continue;
      }
      // perf ended early (killed, its disk full, its lifetime over): the
      // stop places what it wrote, now rather than at the planned end.
      if (heard == Heard::Message && message.verb == "ended")
        break;
      if (child)
        child->terminate(kCommandGrace);
      return coreGone(heard == Heard::Message ? "'" + message.verb + "'" : error,
                      "while recording");
    }
  }
  if (commandTree_)
    commandTree_->finish(commandStatus);
  return 0;
}

int CaptureRun::stop() {
  if (!cancellation_->enter(Stage::Stopping, [&] {
        ProgressState state;
        state.step = Step::Stopping;
        progress_.show(state);
        tell("stop");
      })) {
    ChannelMessage answer;
    std::string error;
    awaitAnswer(answer, error);
    return cancelled("the recording was discarded");
  }
  ChannelMessage answer;
  std::string error;
  const Heard heard = awaitAnswer(answer, error);
  if (heard != Heard::Message)
    return coreGone(error, "during the stop");
  if (answer.verb == "placed")
    return 0;
  if (answer.verb == "rescued") {
    // The core made the folder and handed it over whole before saying so.
    folder_ = answer.text;
    return 0;
  }
  if (answer.verb == "discarded")
    return cancelled("the recording was discarded");
  if (answer.verb == "failed")
    return fail(answer.text);
  return coreGone("'" + answer.verb + "'", "during the stop");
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
  // The folder is the user's and so is this process; the files of the
  // output folder go through its held descriptor.
  stacks.as = user_.runAs();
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
  if (!cancellation_->enter(stage, [&] {
        ProgressState state;
        state.step = Step::Packing;
        progress_.show(state);
      }))
    return cancelled("no ZIP was made; the recording is in " + folder_);
  std::string error;
  const bool packed = packZip(
      folder_, zip_, stackFiles_,
      [this] { return packStopped_.load() || cancellation_->signal() != 0; }, error);
  if (cancellation_->signal() != 0) {
    cancellation_->settle();
    std::error_code ec;
    if (packed)
      fs::remove(zip_, ec);
    return cancelled("the archiver was stopped and the partial ZIP removed; the recording is in " +
                     folder_);
  }
  if (!packed)
    return fail(error + "; the recording is in " + folder_);
  return 0;
}

// The summary, the stacks, the system description and the ZIP of the report
// in folder_.
int CaptureRun::writeResults(const SystemInfo& info, std::string& summaryText, bool inFlight,
                             int interruptedBy, double recordedSeconds) {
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
  if (interruptedBy != 0) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Interrupted: %s stopped the recording after %.1f s; this is what was recorded "
                  "until then.\n\n",
                  signalName(interruptedBy).c_str(), recordedSeconds);
    summaryText = line + summaryText;
  }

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
// as the user, which the core places the snapshot (or, at the flight's end
// by itself, the stop) in; then everything a capture writes.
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
  if (!made) {
    progress_.message("ovk-capture: bundle " + std::to_string(number) + " (" + reason +
                      ") not saved: " + error);
    return {};
  }
  ChannelMessage ask;
  ask.verb = ending ? "stop" : "snapshot";
  ask.fd = made->fd();
  ChannelMessage answer;
  const bool sent = core_.channel().send(ask, error);
  const Heard heard = sent ? awaitAnswer(answer, error) : Heard::Closed;
  int status = kExitFailed;
  if (heard != Heard::Message || answer.verb != "placed") {
    progress_.message(
        "ovk-capture: bundle " + std::to_string(number) + " (" + reason +
        "): the recorder placed no report" +
        (heard == Heard::Message && !answer.text.empty() ? ": " + answer.text : std::string()));
  } else {
    std::optional<OutputFolder> flightFolder, bundle;
    bundle.emplace(std::move(*made));
    moveFolder(output_, flightFolder);
    moveFolder(bundle, output_);
    folder_ = path;
    zip_ = options_.noZip ? std::string() : path + ".zip";
    SystemInfo info = base;
    info.stopped = now;
    std::string summaryText;
    status = writeResults(info, summaryText, true);
    moveFolder(flightFolder, output_);
    folder_ = plan_.folder;
    zip_ = plan_.zip;
  }
  return status == 0 ? std::string(name) : std::string();
}

// --keep: an older bundle goes; it is the user's, and so is this process.
void CaptureRun::removeBundle(const std::string& name) {
  const std::string path = plan_.folder + "/" + name;
  const CapturedRun removal = runCaptured({"rm", "-rf", "--", path, path + ".zip"}, -1,
                                          std::chrono::minutes(5), user_.runAs());
  if (removal.exitCode != 0)
    progress_.message("ovk-capture: could not remove the older bundle " + path + ": " +
                      removal.errorOutput.substr(0, removal.errorOutput.find('\n')));
}

// Records until Ctrl-C and saves a bundle on each trigger (FlightLoop.h);
// the bundles stay, the recording goes at the end.
int CaptureRun::flight(const SystemInfo& info) {
  FlightSetting setting;
  setting.options = &options_;
  setting.owner = user_.owner();
  setting.ringSeconds = ringSeconds_.value_or(0);
  setting.coreFd = core_.channel().fd();
  if (ourPerf_)
    setting.perfFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*ourPerf_), 0));
  const FlightHooks hooks{
      [&](unsigned number, const std::string& reason) {
        return saveBundle(number, reason, false, info);
      },
      [&](unsigned number) { return saveBundle(number, "the recording's end", true, info); },
      [&](const std::string& name) { removeBundle(name); },
      [&](bool readable, std::vector<ForwardedEvent>& events) {
        return hearCore(readable, events);
      }};
  const int result = runFlight(setting, hooks, *cancellation_, progress_);
  if (setting.perfFd >= 0)
    ::close(setting.perfFd);
  if (cancellation_->signal() != 0) {
    ChannelMessage answer;
    std::string error;
    awaitAnswer(answer, error);
    return cancelled("the recording was discarded; the bundles saved are in " + plan_.folder);
  }
  // The last bundle holds what led up to the end; the rest goes, by the
  // explicit word to the core.
  tell("discard");
  ChannelMessage answer;
  std::string error;
  awaitAnswer(answer, error);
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
  if (!makeFolder())
    return kExitFailed;
  if (options_.fileMode) {
    if (const std::string problem = fileModeSpaceProblem(); !problem.empty()) {
      removeRefusedFolder();
      return fail(problem);
    }
  }

  cancellation_.emplace(
      signals_,
      Cancellation::Actions{
          [this] { tell("discard"); },
          [this] {
            packStopped_.store(true);
            OVK::OS::stopCompressProcess();
          },
          [this](int signal, bool first) {
            progress_.message(
                "ovk-capture: " + signalName(signal) +
                (first ? ": cancelling, please wait" : ": still cancelling, please wait"));
          },
          [this](int signal) {
            interruptedBy_.store(signal);
            progress_.message("ovk-capture: " + signalName(signal) +
                              ": stopping and keeping the recording (Ctrl-C again discards it)");
          }});
  // Ctrl-C keeps what was recorded, as perf does; a second one discards.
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

  ProgressState starting;
  starting.profiles = joinNames(options_.profiles);
  progress_.show(starting);
  info.started = std::time(nullptr);
  if (const int status = startRecording(); status != 0)
    return status;
  const auto began = Clock::now();
  recordingBegan_ = began;
  recordingBeganNs_ = monotonicNow();
  if (options_.flight)
    return flight(info);
  std::optional<int> commandStatus;
  if (const int status = record(commandStatus); status != 0)
    return status;
  if (const int status = stop(); status != 0)
    return status;
  info.stopped = std::time(nullptr);
  if (commandStatus)
    info.commandOutcome = describeWaitStatus(*commandStatus);
  const int interruptedBy = options_.untilStopped ? 0 : interruptedBy_.load();

  std::string summaryText;
  if (const int status = writeResults(info, summaryText, false, interruptedBy,
                                      std::chrono::duration<double>(Clock::now() - began).count());
      status != 0)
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
  if (interruptedBy != 0)
    return 128 + interruptedBy;
  // As time and strace do: the command's own status is the tool's.
  if (commandStatus && WIFEXITED(*commandStatus) && WEXITSTATUS(*commandStatus) != 0) {
    std::fprintf(stderr, "ovk-capture: recorded command exited %d\n", WEXITSTATUS(*commandStatus));
    return WEXITSTATUS(*commandStatus);
  }
  if (commandStatus && WIFSIGNALED(*commandStatus)) {
    std::fprintf(stderr, "ovk-capture: recorded command exited %d (killed by %s)\n",
                 128 + WTERMSIG(*commandStatus), signalName(WTERMSIG(*commandStatus)).c_str());
    return 128 + WTERMSIG(*commandStatus);
  }
  return kExitDone;
}

} // namespace

int runCapture(const CaptureRequest& request, SignalPipe& signals, Progress& progress,
               CoreLink& core) {
  CaptureRun run(request, signals, progress, core);
  return run.run();
}

} // namespace ovk::capture
