// flight: records until Ctrl-C and saves a bundle on each trigger
// (flight/FlightLoop.h); the bundles stay, the recording goes at the end.
#include "run/CaptureRun.h"

#include "channel/ChannelMessage.h"
#include "cli/CaptureExitCodes.h"
#include "process/ProcessHandle.h"
#include "run/FlightLoop.h"

#include <cstdio>
#include <ctime>

namespace ovk::capture {
namespace {

// "snapshot-NNN-YYYYMMDD-HHMMSS" for bundle `number` at the local time `now`.
std::string bundleName(unsigned number, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[64];
  std::snprintf(name, sizeof name, "snapshot-%03u-%04d%02d%02d-%02d%02d%02d", number,
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  return name;
}

// A core that was ended stops into the flight's own folder, and no bundle
// holds that stop: where its report went ends the flight.
void endWithTheCore(CaptureRun& run, Heard heard, const ChannelMessage& answer,
                    const std::string& error) {
  if (heard != Heard::Message) {
    coreGone(run, error, "during its own stop");
    return;
  }
  run.progress.message(
      "ovk-capture: the flight ended with its root core, which stopped the recording: " +
      (answer.verb == "placed"    ? "the report is in " + run.plan.folder
       : answer.verb == "rescued" ? "the report is in " + answer.text
                                  : answer.text));
}

// One bundle of a flight: a folder of its own inside the output folder, made
// as the user, which the core places the snapshot (or, at the flight's end
// by itself, the stop) in; then everything a capture writes. Its name, or
// empty when it was not saved (said already).
std::string saveBundle(CaptureRun& run, unsigned number, const std::string& reason, bool ending) {
  const std::time_t now = std::time(nullptr);
  const std::string name = bundleName(number, now);
  const std::string path = run.plan.folder + "/" + name;
  const std::string which = "ovk-capture: bundle " + std::to_string(number) + " (" + reason + ")";
  std::string error;
  std::optional<OutputFolder> made = OutputFolder::make(path, run.user, error);
  if (!made) {
    run.progress.message(which + " not saved: " + error);
    return {};
  }
  ChannelMessage ask;
  ask.verb = ending ? "stop" : "snapshot";
  ask.fd = made->fd();
  ChannelMessage answer;
  const bool sent = run.core.channel().send(ask, error);
  const Heard heard = sent ? awaitAnswer(run, answer, error) : Heard::Closed;
  if (run.coreStopping) {
    endWithTheCore(run, heard, answer, error);
    return {};
  }
  if (heard != Heard::Message || answer.verb != "placed") {
    run.progress.message(
        which + ": the recorder placed no report" +
        (heard == Heard::Message && !answer.text.empty() ? ": " + answer.text : std::string()));
    return {};
  }
  ResultFolder bundle(*made, run.user);
  SystemInfo info = run.info;
  info.stopped = now;
  ResultsRequest results;
  results.zip = run.options.noZip ? std::string() : path + ".zip";
  results.inFlight = true;
  std::string summaryText;
  return writeResults(run, bundle, info, results, summaryText) == 0 ? name : std::string();
}

// --keep: an older bundle goes; it is the user's, and so is this process.
void removeBundle(CaptureRun& run, const std::string& name) {
  const std::string path = run.plan.folder + "/" + name;
  const CapturedRun removal = runCaptured({"rm", "-rf", "--", path, path + ".zip"}, -1,
                                          std::chrono::minutes(5), run.user.runAs());
  if (removal.exitCode != 0)
    run.progress.message("ovk-capture: could not remove the older bundle " + path + ": " +
                         removal.errorOutput.substr(0, removal.errorOutput.find('\n')));
}

// The flight loop's ear (FlightHooks::hearCore): what the core said while
// nothing was asked of it.
bool hearCore(CaptureRun& run, bool readable, std::vector<ForwardedEvent>& events) {
  // A core that was ended may have answered a bundle's request with its own
  // stop (endWithTheCore said where it went): the flight is over.
  if (run.coreStopping)
    return false;
  while (readable || run.core.channel().buffered()) {
    readable = false;
    ChannelMessage message;
    std::string error;
    const Heard heard = hear(run, message, error);
    if (heard != Heard::Message || !takeUnasked(run, message)) {
      coreGone(run, heard == Heard::Message ? "'" + message.verb + "'" : error,
               "during the flight");
      return false;
    }
    if (run.coreStopping) {
      ChannelMessage answer;
      endWithTheCore(run, awaitAnswer(run, answer, error), answer, error);
      return false;
    }
  }
  events.swap(run.heardEvents);
  run.heardEvents.clear();
  return true;
}

} // namespace

int flyRun(CaptureRun& run) {
  FlightSetting setting;
  setting.options = &run.options;
  setting.owner = run.user.owner();
  setting.ringSeconds = run.ringSeconds.value_or(0);
  setting.coreFd = run.core.channel().fd();
  // perf's end ends the flight; held by its pidfd, never by its pid.
  ovk::process::ProcessHandle perf;
  if (run.ourPerf)
    perf = ovk::process::ProcessHandle::open(*run.ourPerf);
  setting.perfFd = static_cast<int>(perf.native());
  const FlightHooks hooks{
      [&](unsigned number, const std::string& reason) {
        return saveBundle(run, number, reason, false);
      },
      [&](unsigned number) { return saveBundle(run, number, "the recording's end", true); },
      [&](const std::string& name) { removeBundle(run, name); },
      [&](bool readable, std::vector<ForwardedEvent>& events) {
        return hearCore(run, readable, events);
      }};
  const int result = runFlight(setting, hooks, *run.cancellation, run.progress);
  perf.close();
  ChannelMessage answer;
  std::string error;
  if (run.cancellation->signal() != 0) {
    awaitAnswer(run, answer, error);
    return run.cancelled("the recording was discarded; the bundles saved are in " +
                         run.plan.folder);
  }
  // The last bundle holds what led up to the end; the rest goes, by the
  // explicit word to the core.
  tell(run, "discard");
  awaitAnswer(run, answer, error);
  run.cancellation->enter(Stage::Finished);
  run.progress.finish();
  std::printf("Folder: %s\n", run.plan.folder.c_str());
  std::fflush(stdout);
  return result == 0 ? kExitDone : result;
}

} // namespace ovk::capture
