// start: Ctrl-C's watcher, then the recording: the core is asked to start
// with the output folder's descriptor, and says how long memory mode's rings
// hold.
#include "run/CaptureRun.h"

#include "channel/ChannelMessage.h"
#include "channel/StartRequest.h"
#include "cli/CaptureExitCodes.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ovk::capture {
namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : " ") + name;
  return text;
}

// Memory mode keeps the most recent part: a longer recording is said to hold
// only its end, at the start, not discovered in the report.
void warnOfRingSpan(CaptureRun& run, const std::optional<long>& ringSeconds) {
  const CaptureOptions& options = run.options;
  // File mode for a duration was checked against the free space before the
  // start; for a command or until stopped no length is known to check.
  if (options.fileMode) {
    if (!options.durationSeconds)
      run.progress.message("ovk-capture: file mode: the free space is not checked for a command "
                           "or --until-stopped; the recorder ends the recording by itself when "
                           "its spool's free space falls below its reserve");
    return;
  }
  if (!ringSeconds)
    return;
  run.ringSeconds = *ringSeconds;
  const std::string seconds = std::to_string(*ringSeconds);
  if (!options.durationSeconds)
    run.progress.message("ovk-capture: memory mode: the report will hold about the last " +
                         seconds + " s (--file-mode keeps all of it)");
  else if (*options.durationSeconds > static_cast<double>(*ringSeconds))
    run.progress.message("ovk-capture: memory mode: the report will hold about the last " +
                         seconds + " s of the " +
                         std::to_string(static_cast<long>(*options.durationSeconds)) +
                         " s (--file-mode keeps all of it)");
}

// The core's first answer: 0 for "recording", or the exit status.
int readStartAnswer(CaptureRun& run, Heard heard, ChannelMessage& answer, std::string& error) {
  if (heard == Heard::Closed && error.empty()) {
    removeRefusedFolder(run);
    int status = kExitFailed;
    const std::string why = run.core.whyNoAnswer(status);
    run.progress.message("ovk-capture: " + why);
    return status;
  }
  if (heard != Heard::Message)
    return coreGone(run, error, "at the start");
  if (answer.verb == "refused" || answer.verb == "unelevated") {
    removeRefusedFolder(run);
    run.progress.message("ovk-capture: " + answer.text);
    return answer.verb == "unelevated" ? kExitNeedsAdministrator : kExitFailed;
  }
  if (answer.verb == "discarded")
    return run.cancelled("the recording was discarded");
  if (answer.verb == "failed")
    return run.fail(answer.text);
  if (answer.verb != "recording")
    return coreGone(run, "'" + answer.verb + "'", "at the start");
  if (!run.cancellation->enter(Stage::Recording)) {
    tell(run, "discard");
    awaitAnswer(run, answer, error);
    return run.cancelled("the recording was discarded");
  }
  return 0;
}

} // namespace

void watchSignals(CaptureRun& run) {
  run.cancellation.emplace(
      run.signals,
      Cancellation::Actions{
          [&run] { tell(run, "discard"); },
          [&run] {
            run.packStopped.store(true);
            OVK::OS::stopCompressProcess();
          },
          [&run](int signal, bool first) {
            run.progress.message(
                "ovk-capture: " + process::signalName(signal) +
                (first ? ": cancelling, please wait" : ": still cancelling, please wait"));
          },
          [&run](int signal) {
            run.interruptedBy.store(signal);
            run.progress.message("ovk-capture: " + process::signalName(signal) +
                                 ": stopping and keeping the recording (Ctrl-C again discards it)");
          }});
  // Ctrl-C keeps what was recorded, as perf does; a second one discards.
  run.cancellation->keepOnFirstSignal();
}

int startRecording(CaptureRun& run) {
  ProgressState starting;
  starting.profiles = joinNames(run.options.profiles);
  run.progress.show(starting);
  run.info.started = std::time(nullptr);
  StartRequest request;
  request.profiles = run.options.profiles;
  request.fileMode = run.options.fileMode;
  request.flight = run.options.flight;
  request.callGraph = run.options.callGraph;
  for (const auto& trigger : run.options.triggers.processes)
    (trigger.onExit ? request.exitNames : request.startNames).push_back(trigger.name);
  ChannelMessage start = startMessage(request);
  start.fd = run.output->fd();
  std::string error;
  // A core that could not even begin has said why before it ended: its
  // answer is read even when the start could not be sent.
  run.core.channel().send(start, error);
  error.clear();
  ChannelMessage answer;
  const Heard heard = awaitAnswer(run, answer, error, run.cancellation->wakeFd());
  if (const int status = readStartAnswer(run, heard, answer, error); status != 0)
    return status;
  std::optional<long> ring;
  if (const auto value = answer.field("ring"))
    ring = std::strtol(value->c_str(), nullptr, 10);
  if (const auto value = answer.field("perf"))
    run.ourPerf = std::strtol(value->c_str(), nullptr, 10);
  if (run.options.flight)
    run.ringSeconds = ring;
  else
    warnOfRingSpan(run, ring);
  run.recordingBegan = CaptureRun::Clock::now();
  run.recordingBeganNs = monotonicNow();
  return 0;
}

} // namespace ovk::capture
