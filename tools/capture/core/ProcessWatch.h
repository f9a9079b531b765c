// The root core's watch on programs starting and ending, for a flight's
// --trigger exit:NAME and start:NAME in the user process, which cannot
// listen to the kernel's process events itself (that needs CAP_NET_ADMIN).
//
// The names come from the start message, strictly read; the core takes no
// path or program from the user for this, only names to compare with the
// kernel's. The machine's whole stream of events stays in the core: only a
// match is forwarded, as one "process" message (ProcessEventMessage.h), and
// at most one message goes each kForwardGap, so that a storm of matching
// programs (a fork loop, a program renaming itself) costs the user process
// at most five short lines a second. A match within the gap is held and
// sent when the gap has passed, and the matches after it are counted in its
// "more" field, so none is dropped unsaid.
#pragma once

#include "channel/Channel.h"
#include "channel/ProcessEventMessage.h"
#include "core/ProcessEvents.h"
#include "io/UniqueFd.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovk::capture {

inline constexpr std::chrono::milliseconds kForwardGap{200};

/// The pacing rule on its own: fed each match with the time it was read,
/// it says what to send and when. One thread.
class EventPacer {
public:
  using Clock = std::chrono::steady_clock;
  explicit EventPacer(Clock::duration gap) : gap_(gap) {}
  /// A match read at `now`: what to send at once, if anything.
  std::optional<ForwardedEvent> offer(Clock::time_point now, const ProcessEvent& event);
  /// What is due at `now`: the held match, once the gap has passed.
  std::optional<ForwardedEvent> due(Clock::time_point now);
  /// When due() will have something; nothing while nothing is held.
  std::optional<Clock::time_point> dueAt() const;

private:
  Clock::duration gap_;
  std::optional<Clock::time_point> lastSent_;
  std::optional<ForwardedEvent> held_;
};

class ProcessWatch {
public:
  /// Listens for the names from now on (the kernel keeps what comes before
  /// forward()). Nothing, with `error` set, when the kernel refuses.
  static std::unique_ptr<ProcessWatch> listen(const std::vector<std::string>& exitNames,
                                              const std::vector<std::string>& startNames,
                                              std::string& error);
  /// Stops forwarding and waits for its thread.
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  /// Forwards the matches on `channel` from a thread of its own (which only
  /// sends; Channel::send is safe beside the core's other threads) until
  /// this object goes, or the channel's peer has gone or leaves it unread
  /// until it has no room. Never blocks on the peer. Once.
  void forward(Channel& channel);

private:
  ProcessWatch(ProcessEvents events, ovk::io::UniqueFd stopRead, ovk::io::UniqueFd stopWrite)
      : events_(std::move(events)), stopRead_(std::move(stopRead)),
        stopWrite_(std::move(stopWrite)) {}
  void run(Channel& channel);

  // Read only by the forwarding thread once it runs.
  ProcessEvents events_;
  // Written by the destructor, read by the thread: the end of forwarding.
  // Declared before thread_, so that they close only after it is joined.
  ovk::io::UniqueFd stopRead_;
  ovk::io::UniqueFd stopWrite_;
  std::thread thread_;
};

} // namespace ovk::capture
