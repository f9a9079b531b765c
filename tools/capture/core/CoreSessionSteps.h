// The root core's one capture (CoreSession.h) as a class: its state, and
// its steps, which three files hold: CoreSession.cpp the start and the
// recording, SessionEvents.cpp the channel's reader and the wait for the
// end, SessionStop.cpp the stop, its recovery and a flight's bundles. Main
// thread only, but for the reader's own thread, which only post()s.
#pragma once

#include "channel/Channel.h"
#include "channel/StartRequest.h"
#include "core/CaptureLock.h"
#include "core/ProcessWatch.h"
#include "core/RecorderStatus.h"
#include "io/UniqueFd.h"
#include "output/Elevation.h"
#include "output/OutputFolder.h"
#include "signals/Cancellation.h"
#include "signals/SignalPipe.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovk::capture {

class CoreSession {
public:
  CoreSession(Channel& channel, const std::optional<HandOverTarget>& user, int stopFd,
              std::int64_t flightLifetimeSeconds)
      : channel_(channel), user_(user), stopFd_(stopFd),
        flightLifetimeSeconds_(flightLifetimeSeconds),
        set_(OVK::ProfileCommands::getProfileCommands()), signals_(SignalPipe::Source::PostOnly) {}
  ~CoreSession() { stopReader(); }

  int run();

  static constexpr const char* kReportName = "Report.etl";
  static constexpr const char* kLogName = "recorder.log";
  static inline const std::vector<std::string> kNoText{};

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
  // The steps of run(), in their order.
  std::optional<StartRequest> acceptStart(int& status);
  bool claimMachine(const StartRequest& request, std::string& refusal);
  void invokeStart(const StartRequest& request);
  int record(const StartRequest& request);
  void startReader();
  void stopReader();
  RecorderStatus askRecorder();
  bool logsIn(const std::string& folder) const;
  void logThroughFallback();
  void cancelRecording();
  bool reportIn(const std::string& folder) const;
  bool waitForTheEnd(ovk::io::UniqueFd& stopFolder);
  bool invokeStop(const std::string& folder, bool& launched,
                  const std::function<void()>& prepare = {});
  int stop();
  bool snapshot(ovk::io::UniqueFd folder, std::string& why);
  int stopInto(ovk::io::UniqueFd folder);
  // What the reader hands the main thread: a snapshot or the stop, with the
  // folder descriptor that came with it (none for a plain stop), or the
  // user's end.
  struct Event {
    enum class Kind { Snapshot, Stop } kind;
    ovk::io::UniqueFd fd;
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
  // A byte for each event posted: readable while events_ holds something.
  // The reader writes, the main thread reads; closed once the reader has
  // been joined.
  ovk::io::UniqueFd eventsRead_;
  ovk::io::UniqueFd eventsWrite_;
  // Guarded by eventsLock_: the reader adds, the main thread takes.
  std::mutex eventsLock_;
  std::vector<Event> events_;
  std::thread reader_;
  // A flight's process triggers: forwarded from the recording's start
  // until finish() (main thread).
  std::unique_ptr<ProcessWatch> watch_;
};

} // namespace ovk::capture
