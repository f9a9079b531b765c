#include "core/CoreSession.h"

#include "children/ChildProcess.h"
#include "core/CoreSessionSteps.h"
#include "output/FallbackFolder.h"
#include "process/ProgramLookup.h"
#include "text/WideText.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

constexpr auto kStatusLimit = std::chrono::seconds(30);
const std::vector<std::string> kStartBringsFolder{"start"};

} // namespace

// The recorder is run as the library runs it: from beside the host, only
// when it and its folder are root's alone.
RecorderStatus CoreSession::askRecorder() {
  const auto recorder = ovk::process::resolveLaunchProgram(OVK::OS::getExecutable());
  if (!recorder) {
    RecorderStatus status;
    status.said = "the recorder " + ovk::text::utf8FromWide(OVK::OS::getExecutable()) +
                  " is missing, or it or its folder may be written by someone other than root";
    return status;
  }
  const CapturedRun run =
      runCaptured({ovk::text::utf8FromWide(*recorder), "-status"}, -1, kStatusLimit);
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
      set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::text::wideFromUtf8(rescued_));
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

// The start message and the output folder's descriptor that comes with it,
// the folder held. Without a request, `status` is how the session ends.
std::optional<StartRequest> CoreSession::acceptStart(int& status) {
  ChannelMessage start;
  std::string error;
  status = 0;
  const Channel::Got got = channel_.receive(start, kNoText, kStartBringsFolder, error);
  if (got == Channel::Got::Closed)
    return std::nullopt;
  if (got == Channel::Got::Bad) {
    status = refuse("the capture's core refuses " + error);
    return std::nullopt;
  }
  ovk::io::UniqueFd folder(std::exchange(start.fd, -1));
  auto request = parseStartRequest(start, error);
  if (!request) {
    status = refuse("the capture's core refuses the start: " + error);
    return std::nullopt;
  }
  if (!folder) {
    status = refuse("the capture's core refuses the start: it came without the output folder");
    return std::nullopt;
  }
  std::string why;
  auto adopted = OutputFolder::adopt(folder.release(), user_ ? user_->uid : 0, why);
  if (!adopted) {
    status = refuse(why);
    return std::nullopt;
  }
  output_.emplace(std::move(*adopted));
  return request;
}

// The machine is ours to record: its capture lock taken, the flight's
// process triggers listening, the recorder there and holding nothing.
bool CoreSession::claimMachine(const StartRequest& request, std::string& refusal) {
  // From before the start sequence to the placed report: one capture at a
  // time, whoever asks.
  if (!lock_.acquire(user_ ? user_->uid : 0, refusal))
    return false;
  if (!request.exitNames.empty() || !request.startNames.empty()) {
    std::string error;
    watch_ = ProcessWatch::listen(request.exitNames, request.startNames, error);
    if (!watch_) {
      refusal = "the capture's core " + error + "; nothing was recorded";
      return false;
    }
  }
  if (!ovk::process::resolveLaunchProgram(OVK::OS::getExecutable())) {
    refusal = askRecorder().said;
    return false;
  }
  // A recording that someone's capture left (killed outright), or its data
  // that a stop can still place, is not ours to clear: the start sequence
  // would discard it.
  if (const RecorderStatus earlier = askRecorder(); earlier.holdsReport) {
    const std::string recorder = ovk::text::utf8FromWide(OVK::OS::getExecutable());
    refusal = std::string(earlier.recording ? "another recording is in progress"
                                            : "the recorder holds an earlier recording") +
              " (" + earlier.said + "); " + (earlier.recording ? "wait for it to end, or " : "") +
              "keep it with: " + recorder +
              " -stop /path/to/Report.etl -skipPdbGen, or discard it with: " + recorder +
              " -cancel";
    return false;
  }
  return true;
}

// The library's start sequence, with the recorder's start as asked.
void CoreSession::invokeStart(const StartRequest& request) {
  set_.Initialize("ovk-capture " OVK_CAPTURE_VERSION, ovk::text::wideFromUtf8(folder_));
  std::string profiles;
  for (const auto& name : request.profiles)
    profiles += (profiles.empty() ? "" : " ") + name;
  set_.StartCommand()->SetProfiles(profiles);
  if (request.fileMode)
    *set_.StartCommand() =
        OVK::ProfileCommandStart(set_.StartCommand()->Arguments() + L" -filemode");
  if (!request.callGraph.empty())
    *set_.StartCommand() =
        OVK::ProfileCommandStart(set_.StartCommand()->Arguments() + L" -callgraph " +
                                 std::wstring(request.callGraph.begin(), request.callGraph.end()));
  if (request.flight)
    *set_.StartCommand() = OVK::ProfileCommandStart(
        set_.StartCommand()->Arguments() + L" -flight" +
        (flightLifetimeSeconds_ > 0 ? L" -lifetime " + std::to_wstring(flightLifetimeSeconds_)
                                    : std::wstring()));
  set_.InvokeStartCommand();
}

// From the start sequence's end to the report placed or discarded.
int CoreSession::record(const StartRequest& request) {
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
  if (!request.fileMode && started.ringSeconds)
    recording.fields.emplace_back("ring", std::to_string(*started.ringSeconds));
  std::string error;
  channel_.send(recording, error);
  if (watch_)
    watch_->forward(channel_);

  ovk::io::UniqueFd stopFolder;
  if (!waitForTheEnd(stopFolder)) {
    cancellation_->settle();
    return finish("discarded");
  }
  if (stopFolder)
    return stopInto(std::move(stopFolder));
  return stop();
}

int CoreSession::run() {
  int status = 0;
  const auto request = acceptStart(status);
  if (!request)
    return status;
  std::string refusal;
  if (!claimMachine(*request, refusal))
    return refuse(refusal);
  // The library's log is this run's own file from the start: appended by
  // path, it must be a file this run made.
  std::string error;
  if (!output_->writeNewFile(kLogName, "", error))
    return refuse(error);
  folder_ = output_->heldPath();

  cancellation_.emplace(signals_, Cancellation::Actions{[this] { cancelRecording(); }, {}, {}, {}});
  startReader();
  invokeStart(*request);
  return record(*request);
}

int runCoreSession(Channel& channel, const std::optional<HandOverTarget>& user, int stopFd,
                   std::int64_t flightLifetimeSeconds) {
  CoreSession session(channel, user, stopFd, flightLifetimeSeconds);
  return session.run();
}

} // namespace ovk::capture
