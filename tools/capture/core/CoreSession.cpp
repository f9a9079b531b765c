#include "core/CoreSession.h"

#include "channel/StartRequest.h"
#include "children/ChildProcess.h"
#include "core/CaptureLock.h"
#include "core/ProcessWatch.h"
#include "core/RecorderStatus.h"
#include "output/FallbackFolder.h"
#include "output/OutputFolder.h"
#include "process/ProgramLookup.h"
#include "signals/Cancellation.h"
#include "signals/SignalPipe.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

constexpr const char* kReportName = "Report.etl";
constexpr const char* kLogName = "recorder.log";
constexpr auto kStatusLimit = std::chrono::seconds(30);
// The byte the channel's reader posts for "discard": any non-zero value.
constexpr unsigned char kDiscard = 1;

const std::vector<std::string> kNoText{};
const std::vector<std::string> kStartBringsFolder{"start"};
const std::vector<std::string> kBringFolders{"snapshot", "stop"};

// A folder whose file system has (almost) nothing left: what a failed
// write there most likely ran into.
bool outOfSpace(const std::string& path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) == 0 &&
         static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < (1u << 20);
}

class CoreSession {
public:
  CoreSession(Channel& channel, const std::optional<HandOverTarget>& user, int stopFd,
              std::int64_t flightLifetimeSeconds)
      : channel_(channel), user_(user), stopFd_(stopFd),
        flightLifetimeSeconds_(flightLifetimeSeconds),
        set_(OVK::ProfileCommands::getProfileCommands()), signals_(SignalPipe::Source::PostOnly) {}
  ~CoreSession() { stopReader(); }

  int run();

private:
  void say(const std::string& verb, const std::string& text = {}) {
    ChannelMessage message;
    message.verb = verb;
    message.text = text;
    std::string ignored;
    channel_.send(message, ignored);
  }
  int refuse(const std::string& text) {
    say("refused", text);
    return 1;
  }
  int finish(const char* verb, const std::string& text = {});
  void startReader();
  void stopReader();
  RecorderStatus askRecorder();
  bool logsIn(const std::string& folder) const;
  void logThroughFallback();
  void cancelRecording();
  bool reportIn(const std::string& folder) const;
  bool waitForTheEnd(int& stopFolder);
  bool invokeStop(const std::string& folder, bool& launched,
                  const std::function<void()>& prepare = {});
  int stop();
  bool snapshot(int fd, std::string& why);
  int stopInto(int fd);
  // What the reader hands the main thread: a snapshot or the stop, with the
  // folder descriptor that came with it (-1: none), or the user's end.
  struct Event {
    enum class Kind { Snapshot, Stop } kind;
    int fd;
  };
  void post(Event event);
  std::optional<Event> takeEvent();
  int recoverStop(const std::string& problem);
  bool held(const std::string& folder) const { return output_ && folder == output_->heldPath(); }

  Channel& channel_;
  const std::optional<HandOverTarget>& user_;
  int stopFd_;
  std::int64_t flightLifetimeSeconds_;
  OVK::ProfileCommands& set_;
  SignalPipe signals_;
  CaptureLock lock_;
  std::optional<OutputFolder> output_;
  // Where the report goes: the held folder's path, or a rescue folder once
  // the held one could not take it. Main thread; the watcher's cancel reads
  // it under the cancellation lock, while the main thread waits.
  std::string folder_;
  // The rescue folder the commands log to, once there is one.
  std::string rescued_;
  std::optional<long> ourPerf_;
  std::optional<Cancellation> cancellation_;
  // Readable while events_ holds something; written by the reader.
  int stopPipe_[2] = {-1, -1};
  // Guarded by eventsLock_: the reader adds, the main thread takes.
  std::mutex eventsLock_;
  std::vector<Event> events_;
  std::thread reader_;
  // A flight's process triggers: forwarded from the recording's start
  // until finish() (main thread).
  std::unique_ptr<ProcessWatch> watch_;
};

void CoreSession::post(Event event) {
  {
    const std::lock_guard<std::mutex> lock(eventsLock_);
    events_.push_back(event);
  }
  const unsigned char one = 1;
  ssize_t ignored = ::write(stopPipe_[1], &one, 1);
  (void)ignored;
}

std::optional<CoreSession::Event> CoreSession::takeEvent() {
  unsigned char byte = 0;
  if (::read(stopPipe_[0], &byte, 1) != 1)
    return std::nullopt;
  const std::lock_guard<std::mutex> lock(eventsLock_);
  if (events_.empty())
    return std::nullopt;
  const Event event = events_.front();
  events_.erase(events_.begin());
  return event;
}

void CoreSession::startReader() {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
    stopPipe_[0] = stopPipe_[1] = -1;
  reader_ = std::thread([this] {
    for (;;) {
      ChannelMessage message;
      std::string error;
      const Channel::Got got = channel_.receive(message, kNoText, kBringFolders, error);
      if (got == Channel::Got::Message && message.fields.empty()) {
        if (message.verb == "discard") {
          if (message.fd >= 0)
            ::close(message.fd);
          signals_.post(kDiscard);
          continue;
        }
        if (message.verb == "snapshot" && message.fd >= 0) {
          post({Event::Kind::Snapshot, message.fd});
          continue;
        }
        if (message.verb == "stop") {
          post({Event::Kind::Stop, message.fd});
          continue;
        }
      }
      if (message.fd >= 0)
        ::close(message.fd);
      // The user's process has gone (or speaks out of the grammar): the
      // recording is stopped and kept, never discarded by default.
      post({Event::Kind::Stop, -1});
      return;
    }
  });
}

void CoreSession::stopReader() {
  if (!reader_.joinable())
    return;
  channel_.stopReading();
  reader_.join();
  for (const Event& event : events_)
    if (event.fd >= 0)
      ::close(event.fd);
  events_.clear();
  for (int& fd : stopPipe_) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
}

// The recorder is run as the library runs it: from beside the host, only
// when it and its folder are root's alone.
RecorderStatus CoreSession::askRecorder() {
  const auto recorder = ovk::os::resolveLaunchProgram(OVK::OS::getExecutable());
  if (!recorder) {
    RecorderStatus status;
    status.said = "the recorder " + ovk::os::utf8FromWide(OVK::OS::getExecutable()) +
                  " is missing, or it or its folder may be written by someone other than root";
    return status;
  }
  const CapturedRun run =
      runCaptured({ovk::os::utf8FromWide(*recorder), "-status"}, -1, kStatusLimit);
  const int code = run.exitCode.value_or(-1);
  RecorderStatus status = parseRecorderStatus(code, run.output + run.errorOutput);
  if (status.said.empty())
    status.said = run.started ? "no answer" : "it could not be run";
  return status;
}

bool CoreSession::logsIn(const std::string& folder) const {
  if (held(folder))
    return output_->stillThere() && output_->unusualEntryReason(kLogName).empty();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return false;
  const std::string log = folder + "/" + kLogName;
  if (::lstat(log.c_str(), &info) == 0)
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && ::access(log.c_str(), W_OK) == 0;
  return ::access(folder.c_str(), W_OK) == 0;
}

void CoreSession::logThroughFallback() {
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

// Every cancel goes through here: when the held folder can no longer take
// the log, the cancel would launch nothing and perf would record on as root.
void CoreSession::cancelRecording() {
  if (!logsIn(folder_))
    logThroughFallback();
  set_.InvokeCancelCommand();
}

bool CoreSession::reportIn(const std::string& folder) const {
  if (held(folder)) {
    const auto size = output_->plainFileSize(kReportName);
    return size && *size > 0;
  }
  struct stat info {};
  return ::lstat((folder + "/" + kReportName).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > 0;
}

// Hands over what the run made, drops the lock and says how it ended.
int CoreSession::finish(const char* verb, const std::string& text) {
  watch_.reset();
  if (cancellation_)
    cancellation_->settle();
  stopReader();
  std::string error;
  const uid_t uid = user_ ? user_->uid : 0;
  const gid_t gid = user_ ? user_->gid : 0;
  if (user_ && output_ && !output_->handOver(uid, gid, error))
    say("note", "warning: " + error);
  if (user_ && !rescued_.empty() && !handOver(HandOverTarget{uid, gid}, rescued_, "", error))
    say("note", "warning: " + error);
  lock_.release();
  say(verb, text);
  return std::string(verb) == "placed" || std::string(verb) == "rescued" ? 0 : 1;
}

// Waits until the user asks to stop (or has gone) or asks to discard. False
// when the recording was discarded.
bool CoreSession::waitForTheEnd(int& stopFolder) {
  stopFolder = -1;
  struct PerfWatch {
    int fd = -1;
    ~PerfWatch() {
      if (fd >= 0)
        ::close(fd);
    }
  } perf;
  if (ourPerf_)
    perf.fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*ourPerf_), 0));
  for (;;) {
    pollfd entries[4] = {{cancellation_->wakeFd(), POLLIN, 0},
                         {stopPipe_[0], POLLIN, 0},
                         {stopFd_, POLLIN, 0},
                         {perf.fd, POLLIN, 0}};
    if (::poll(entries, 4, -1) < 0 && errno != EINTR)
      return true;
    if (cancellation_->signal() != 0)
      return false;
    if (entries[2].revents != 0)
      return true;
    if ((entries[1].revents & POLLIN) != 0) {
      const auto event = takeEvent();
      if (!event)
        continue;
      if (event->kind == Event::Kind::Stop) {
        stopFolder = event->fd;
        return true;
      }
      std::string why;
      if (snapshot(event->fd, why))
        say("placed");
      else
        say("failed", why);
      if (cancellation_->signal() != 0)
        return false;
    }
    if ((entries[3].revents & POLLIN) != 0) {
      // perf ended early (killed, its disk full, its lifetime over): the
      // user is told, and the stop places what it wrote.
      ::close(perf.fd);
      perf.fd = -1;
      say("ended");
    }
  }
}

bool CoreSession::invokeStop(const std::string& folder, bool& launched,
                             const std::function<void()>& prepare) {
  launched = false;
  if (!cancellation_->enter(Stage::Stopping, [&] {
        if (prepare)
          prepare();
        launched = set_.StopCommand()->Invoke(ovk::os::wideFromUtf8(folder));
      }))
    return false;
  if (launched)
    set_.Wait();
  return cancellation_->signal() == 0;
}

int CoreSession::stop() {
  // Another host's start sequence cancels whatever records before it starts
  // its own; stopping then would end that one and take its report for ours.
  if (ourPerf_) {
    const RecorderStatus status = askRecorder();
    if (cancellation_->signal() != 0)
      return finish("discarded");
    if (status.perfPid != ourPerf_)
      return finish("failed", "this recording was ended by someone else (the recorder's status: " +
                                  status.said + "); nothing was stopped");
    // Our own perf, gone with its data: the recorder says how it ended.
    if (!status.holdsReport) {
      cancelRecording();
      return finish("failed",
                    "the recording was lost (the recorder's status: " + status.said + ")");
    }
    if (!status.recording)
      say("note",
          "the recording ended before the stop (" + status.said + "); placing what perf recorded");
  }
  bool launched = false;
  if (!logsIn(folder_))
    return recoverStop("the output folder can no longer take the recorder's log");
  if (!invokeStop(folder_, launched))
    return finish("discarded");
  if (launched && reportIn(folder_))
    return finish("placed");
  return recoverStop(launched ? std::string("the recorder left no report in the output folder")
                              : std::string("cannot launch the recorder to stop the recording "
                                            "(see the output folder's ") +
                                    kLogName + ")");
}

// A stop that placed no report: whatever the recorder still holds is placed
// again, into the held folder or a rescue folder, and discarded only when
// the recorder holds nothing.
int CoreSession::recoverStop(const std::string& problem) {
  std::vector<std::string> candidates;
  if (logsIn(folder_) && !outOfSpace(folder_))
    candidates.push_back(folder_);
  for (const auto& parent : fallbackParents())
    candidates.push_back(parent);
  std::vector<std::string> tried;
  for (const auto& candidate : candidates) {
    const RecorderStatus status = askRecorder();
    if (cancellation_->signal() != 0)
      return finish("discarded");
    if (!status.holdsReport || (ourPerf_ && status.perfPid != ourPerf_)) {
      if (!status.holdsReport && status.perfPid == ourPerf_)
        cancelRecording();
      return finish("failed", problem + "; the recorder holds no report (its status: " +
                                  status.said + "; see the recorder's log)");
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
    const auto moveThere = [&] {
      set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::os::wideFromUtf8(folder));
      *set_.StopCommand() = OVK::ProfileCommand(
          L"-stop \"" + ovk::os::wideFromUtf8(folder + "/" + kReportName) + L"\" -skipPdbGen");
    };
    bool launched = false;
    if (!invokeStop(folder, launched,
                    folder != folder_ ? std::function<void()>(moveThere) : std::function<void()>()))
      return finish("discarded");
    if (launched && reportIn(folder)) {
      if (folder == folder_ && held(folder))
        return finish("placed");
      say("note", problem + "; the recording was placed in " + folder + " instead");
      if (!cancellation_->enter(Stage::Stopping, [&] {
            rescued_ = folder;
            folder_ = folder;
          }))
        return finish("discarded");
      return finish("rescued", folder);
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
  return finish("failed", problem + "; no folder took the report (tried " + where +
                              "); the recorder keeps the recording: place it with " + recorder +
                              " -stop PATH, or discard it with " + recorder + " -cancel");
}

// One bundle of a flight: the recorder's snapshot placed in the bundle
// folder the user made and sent, logged there; its log handed over.
bool CoreSession::snapshot(int fd, std::string& why) {
  auto bundle = OutputFolder::adopt(fd, user_ ? user_->uid : 0, why);
  if (!bundle || !bundle->writeNewFile(kLogName, "", why))
    return false;
  const std::string held = bundle->heldPath();
  OVK::ProfileCommand command(L"-snapshot \"" + ovk::os::wideFromUtf8(held + "/" + kReportName) +
                              L"\" -skipPdbGen");
  bool launched = false;
  cancellation_->enter(Stage::Recording,
                       [&] { launched = command.Invoke(ovk::os::wideFromUtf8(held)); });
  if (launched)
    command.Wait();
  const auto size = bundle->plainFileSize(kReportName);
  std::string error;
  if (user_ && !bundle->handOver(user_->uid, user_->gid, error))
    say("note", "warning: " + error);
  if (!launched || !size || *size == 0) {
    why = "the recorder placed no report (see the bundle's " + std::string(kLogName) + ")";
    return false;
  }
  return true;
}

// A flight's end by itself (perf's lifetime): the stop places what perf
// wrote into the last bundle's folder.
int CoreSession::stopInto(int fd) {
  std::string why;
  auto bundle = OutputFolder::adopt(fd, user_ ? user_->uid : 0, why);
  if (!bundle || !bundle->writeNewFile(kLogName, "", why))
    return finish("failed", why);
  const std::string held = bundle->heldPath();
  bool launched = false;
  const bool kept = invokeStop(held, launched, [&] {
    *set_.StopCommand() = OVK::ProfileCommand(
        L"-stop \"" + ovk::os::wideFromUtf8(held + "/" + kReportName) + L"\" -skipPdbGen");
  });
  const auto size = bundle->plainFileSize(kReportName);
  std::string error;
  if (user_ && !bundle->handOver(user_->uid, user_->gid, error))
    say("note", "warning: " + error);
  if (!kept)
    return finish("discarded");
  if (!launched || !size || *size == 0)
    return finish("failed",
                  "the recorder placed no report (see the bundle's " + std::string(kLogName) + ")");
  return finish("placed");
}

int CoreSession::run() {
  ChannelMessage start;
  std::string error;
  const Channel::Got got = channel_.receive(start, kNoText, kStartBringsFolder, error);
  if (got == Channel::Got::Closed)
    return 0;
  if (got == Channel::Got::Bad)
    return refuse("the capture's core refuses " + error);
  const int folderFd = start.fd;
  const auto request = parseStartRequest(start, error);
  if (!request) {
    if (folderFd >= 0)
      ::close(folderFd);
    return refuse("the capture's core refuses the start: " + error);
  }
  if (folderFd < 0)
    return refuse("the capture's core refuses the start: it came without the output folder");
  const uid_t owner = user_ ? user_->uid : 0;
  std::string why;
  auto adopted = OutputFolder::adopt(folderFd, owner, why);
  if (!adopted)
    return refuse(why);
  output_.emplace(std::move(*adopted));

  // From before the start sequence to the placed report: one capture at a
  // time, whoever asks.
  if (!lock_.acquire(owner, error))
    return refuse(error);
  if (!request->exitNames.empty() || !request->startNames.empty()) {
    watch_ = ProcessWatch::listen(request->exitNames, request->startNames, error);
    if (!watch_)
      return refuse("the capture's core " + error + "; nothing was recorded");
  }
  if (!ovk::os::resolveLaunchProgram(OVK::OS::getExecutable()))
    return refuse(askRecorder().said);
  // A recording that someone's capture left (killed outright), or its data
  // that a stop can still place, is not ours to clear: the start sequence
  // would discard it.
  if (const RecorderStatus earlier = askRecorder(); earlier.holdsReport) {
    const std::string recorder = ovk::os::utf8FromWide(OVK::OS::getExecutable());
    return refuse(
        std::string(earlier.recording ? "another recording is in progress"
                                      : "the recorder holds an earlier recording") +
        " (" + earlier.said + "); " + (earlier.recording ? "wait for it to end, or " : "") +
        "keep it with: " + recorder +
        " -stop /path/to/Report.etl -skipPdbGen, or discard it with: " + recorder + " -cancel");
  }
  // The library's log is this run's own file from the start: appended by
  // path, it must be a file this run made.
  if (!output_->writeNewFile(kLogName, "", error))
    return refuse(error);
  folder_ = output_->heldPath();

  cancellation_.emplace(signals_, Cancellation::Actions{[this] { cancelRecording(); }, {}, {}, {}});
  startReader();

  set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::os::wideFromUtf8(folder_));
  std::string profiles;
  for (const auto& name : request->profiles)
    profiles += (profiles.empty() ? "" : " ") + name;
  set_.StartCommand()->SetProfiles(profiles);
  if (request->fileMode)
    *set_.StartCommand() =
        OVK::ProfileCommandStart(set_.StartCommand()->Arguments() + L" -filemode");
  if (!request->callGraph.empty())
    *set_.StartCommand() = OVK::ProfileCommandStart(
        set_.StartCommand()->Arguments() + L" -callgraph " +
        std::wstring(request->callGraph.begin(), request->callGraph.end()));
  if (request->flight)
    *set_.StartCommand() = OVK::ProfileCommandStart(
        set_.StartCommand()->Arguments() + L" -flight" +
        (flightLifetimeSeconds_ > 0 ? L" -lifetime " + std::to_wstring(flightLifetimeSeconds_)
                                    : std::wstring()));
  set_.InvokeStartCommand();
  if (!cancellation_->enter(Stage::Recording)) {
    // The watcher leaves a start under way alone; the cancel is ours.
    cancelRecording();
    return finish("discarded");
  }
  const RecorderStatus started = askRecorder();
  if (!started.recording) {
    cancelRecording();
    return finish("failed", "the recorder did not start a recording (its status: " + started.said +
                                "); check that perf can record here, for example with: perf "
                                "record -a -o /dev/null -- true");
  }
  ourPerf_ = started.perfPid;
  ChannelMessage recording;
  recording.verb = "recording";
  recording.fields = {{"perf", std::to_string(ourPerf_.value_or(0))}};
  if (!request->fileMode && started.ringSeconds)
    recording.fields.emplace_back("ring", std::to_string(*started.ringSeconds));
  channel_.send(recording, error);
  if (watch_)
    watch_->forward(channel_);

  int stopFolder = -1;
  if (!waitForTheEnd(stopFolder)) {
    cancellation_->settle();
    return finish("discarded");
  }
  if (stopFolder >= 0)
    return stopInto(stopFolder);
  return stop();
}

} // namespace

int runCoreSession(Channel& channel, const std::optional<HandOverTarget>& user, int stopFd,
                   std::int64_t flightLifetimeSeconds) {
  CoreSession session(channel, user, stopFd, flightLifetimeSeconds);
  return session.run();
}

} // namespace ovk::capture
