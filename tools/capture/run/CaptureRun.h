// One capture's run as named steps over one state: the steps below in the
// order runCapture() takes them, each stage in a file of its own, all of
// them working on CaptureRun and on the ResultFolder the report lies in.
//
//   plan     Plan.cpp        the tools, the output folder, the free space
//   start    Start.cpp       Ctrl-C's watcher, the core's start, the rings
//   record   Record.cpp      the command or --pid, progress, until the end
//   stop     Stop.cpp        the core's stop: the held folder or a rescue
//   read     ReadReport.cpp  the report read once: summary, stacks, page
//   results  Results.cpp     summary.txt, system-info.txt, the ZIP
//   finish   Finish.cpp      what the tool prints and its exit status
//   flight   Flight.cpp      --flight: bundles until Ctrl-C, instead of
//                            record, stop and finish
//
// The core is talked to through CoreTalk.cpp. Each step blocks on what it
// waits for (the core's answers, the recorded command, perf, the archiver).
// Main thread only, except the members the watcher thread sets (said at
// each).
#pragma once

#include "channel/ProcessEventMessage.h"
#include "fold/CommandTree.h"
#include "output/OutputFolder.h"
#include "report/ReportReading.h"
#include "report/SystemInfo.h"
#include "run/Capture.h"
#include "run/ResultFolder.h"
#include "signals/Cancellation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ovk::capture {

struct ChannelMessage;

struct CaptureRun {
  using Clock = std::chrono::steady_clock;

  CaptureRun(const CaptureRequest& request, SignalPipe& signals, Progress& progress, CoreLink& core)
      : request(request), options(request.options), plan(request.plan), user(request.user),
        progress(progress), signals(signals), core(core) {}

  /// Says "ovk-capture: MESSAGE"; the exit status of a failed capture.
  int fail(const std::string& message);
  /// Waits for the watcher's cancel, says what became of the recording;
  /// the exit status for the signal.
  int cancelled(const std::string& what);

  const CaptureRequest& request;
  const CaptureOptions& options;
  const OutputPlan& plan;
  const UserSide& user;
  Progress& progress;
  SignalPipe& signals;
  CoreLink& core;
  /// The output folder, held from its making on (OutputFolder.h).
  std::optional<OutputFolder> output;
  std::optional<Cancellation> cancellation;
  /// What system-info.txt says; its stop time is set when the run stops.
  SystemInfo info;
  /// Set by the watcher before it stops the archiver; read by the main thread.
  std::atomic<bool> packStopped{false};
  /// The signal that stopped and kept the recording early, or 0; set by the
  /// watcher (or by the main thread, when the core was ended), read by the
  /// main thread.
  std::atomic<int> interruptedBy{0};
  /// The recorded command's processes (or --pid's), followed while it runs.
  std::unique_ptr<CommandTree> commandTree;
  /// The recorded command's wait status, once it ended by itself or was ended.
  std::optional<int> commandStatus;
  Clock::time_point recordingBegan;
  /// The same moment on the samples' clock (monotonicNow()).
  std::uint64_t recordingBeganNs = 0;
  /// How much memory mode's rings hold, in seconds, when the recorder said.
  std::optional<long> ringSeconds;
  /// The recording's perf, as the core named it.
  std::optional<long> ourPerf;
  /// The process events the core forwarded in a flight, wherever the
  /// channel was read, until the flight's loop takes them.
  std::vector<ForwardedEvent> heardEvents;
  /// The core was ended (SIGTERM) and stops the recording itself: the
  /// answer to that stop is still to come, and the core hears no more.
  bool coreStopping = false;
};

// plan: perf and the archiver are there, the output folder is made and
// held, a file-mode recording fits; the system's description. 0 to go on,
// or the exit status (said already).
int planRun(CaptureRun& run);
/// A refused start leaves nothing: the folder this run made is still empty.
void removeRefusedFolder(CaptureRun& run);

// start: Ctrl-C's watcher, then the core's start with the output folder's
// descriptor. 0 once the recording runs, or the exit status.
void watchSignals(CaptureRun& run);
int startRecording(CaptureRun& run);

// record: from an active recording to the moment it should stop (the
// planned time, the command's or the program's end, perf's own end, the
// first signal). 0 to go on to the stop, or the exit status.
int recordUntilEnd(CaptureRun& run);

// stop: the core's stop; `folder` is where it placed the report. 0 to go on,
// or the exit status.
int stopRecording(CaptureRun& run, std::optional<ResultFolder>& folder);

// read: the report in `folder` read once, by the user side's one entry: the
// summary, the folded stacks, the page, the bundle's profile and symbols.
ReportOutcome readTheReport(CaptureRun& run, ResultFolder& folder);

// results: the summary (and its first line when `interruptedBy` stopped the
// recording after `recordedSeconds`), system-info.txt and the ZIP `zip` of
// `folder`. A flight's bundle (`inFlight`) is written while it records. 0,
// or the exit status.
struct ResultsRequest {
  std::string zip;
  bool inFlight = false;
  int interruptedBy = 0;
  double recordedSeconds = 0;
};
int writeResults(CaptureRun& run, ResultFolder& folder, const SystemInfo& info,
                 const ResultsRequest& request, std::string& summaryText);

// finish: the results of `folder`, then what the tool prints and its exit
// status.
int finishRun(CaptureRun& run, ResultFolder& folder);

// flight: records until Ctrl-C and saves a bundle on each trigger; the
// bundles stay, the recording goes at the end. The exit status.
int flyRun(CaptureRun& run);

// The core's channel (CoreTalk.cpp).
enum class Heard { Message, Closed, Bad };
/// One message from the core, or why there is none.
Heard hear(CaptureRun& run, ChannelMessage& message, std::string& error);
/// Until a message other than a note arrives; notes are shown on the way.
/// A signal on `wakeFd` while waiting (the start) sends the discard.
Heard awaitAnswer(CaptureRun& run, ChannelMessage& message, std::string& error, int wakeFd = -1);
/// Takes a message that answers nothing (a note, perf's own end, a flight's
/// process event, the core's word that it was ended); false for any other
/// message.
bool takeUnasked(CaptureRun& run, const ChannelMessage& message);
/// Takes the core's word that it was ended and stops by itself (shown; sets
/// run.coreStopping); false for any other message.
bool takeCoresEnd(CaptureRun& run, const ChannelMessage& message);
/// Sends the fieldless message `verb`; a core that is gone is heard of next.
void tell(CaptureRun& run, const char* verb);
/// The exit status when the core ended or said something out of turn
/// `when`; `error` names the message, or is empty for the end.
int coreGone(CaptureRun& run, const std::string& error, const char* when);

} // namespace ovk::capture
