/*
 * Paces matched process events and sends them on the channel from a thread of its own. Each match
 * passes through the pacer's offer(), which lets it go, holds it or counts it; dueAt() sets how
 * long the loop sleeps, and due() releases the held match. The pacer lives on that thread's stack,
 * so it needs no lock. The loop ends on a byte in the stop pipe, a failed poll or a send that did
 * not go through.
 */
#include "core/ProcessWatch.h"

#include "io/DescriptorIo.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace ovk::capture {

// With a gap of 200 ms and matches at 0, 50 and 120 ms, the first goes at once, the second is
// held, and the third only raises its count to 1; due() sends the second at 200 ms.
std::optional<ForwardedEvent> EventPacer::offer(Clock::time_point now, const ProcessEvent& event) {
  if (held_) {
    ++held_->more;
    return std::nullopt;
  }
  if (lastSent_ && now - *lastSent_ < gap_) {
    held_ = ForwardedEvent{event, 0};
    return std::nullopt;
  }
  lastSent_ = now;
  return ForwardedEvent{event, 0};
}

std::optional<ForwardedEvent> EventPacer::due(Clock::time_point now) {
  if (!held_ || now < *lastSent_ + gap_)
    return std::nullopt;
  lastSent_ = now;
  auto sent = std::move(held_);
  // A moved-from optional still holds a value, so without the reset dueAt() would go on reporting
  // a match.
  held_.reset();
  return sent;
}

std::optional<EventPacer::Clock::time_point> EventPacer::dueAt() const {
  if (!held_)
    return std::nullopt;
  return *lastSent_ + gap_;
}

std::unique_ptr<ProcessWatch> ProcessWatch::listen(const std::vector<std::string>& exitNames,
                                                   const std::vector<std::string>& startNames,
                                                   std::string& error) {
  auto events = ProcessEvents::listen(exitNames, startNames, error);
  if (!events)
    return nullptr;
  ovk::io::UniqueFd stopRead, stopWrite;
  if (!ovk::io::makePipe(stopRead, stopWrite)) {
    error = "cannot make the process watch's pipe";
    return nullptr;
  }
  return std::unique_ptr<ProcessWatch>(
      new ProcessWatch(std::move(*events), std::move(stopRead), std::move(stopWrite)));
}

ProcessWatch::~ProcessWatch() {
  if (!thread_.joinable())
    return;
  // The byte is never read, so the pipe stays readable and the thread sees it however late it
  // polls.
  const unsigned char one = 1;
  ovk::io::writeAll(stopWrite_.get(), &one, 1);
  thread_.join();
}

void ProcessWatch::forward(Channel& channel) {
  if (!thread_.joinable())
    thread_ = std::thread([this, &channel] { run(channel); });
}

void ProcessWatch::run(Channel& channel) {
  EventPacer pacer(kForwardGap);
  std::string error;
  // A user process that leaves the channel unread until half its buffer is
  // full (thousands of lines) hears of no more events, rather than the
  // core waiting on it with the capture lock held.
  const auto send = [&](const std::optional<ForwardedEvent>& forwarded) {
    if (!forwarded)
      return true;
    pollfd room{channel.fd(), POLLOUT, 0};
    return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0 &&
           channel.send(processEventMessage(*forwarded), error);
  };
  for (;;) {
    int timeout = -1;
    // Rounded up, since a wait cut to 0 ms would spin until the match is due. An overdue match
    // gives 0, because a negative timeout would wait without end.
    if (const auto at = pacer.dueAt())
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*at - EventPacer::Clock::now()).count()));
    pollfd entries[2] = {{events_.fd(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(entries, 2, timeout) < 0 && errno != EINTR)
      return;
    if (entries[1].revents != 0)
      return;
    if (entries[0].revents != 0)
      for (const ProcessEvent& event : events_.read())
        if (!send(pacer.offer(EventPacer::Clock::now(), event)))
          return;
    // Tried on every wake, so a steady flow of events cannot keep a held match waiting.
    if (!send(pacer.due(EventPacer::Clock::now())))
      return;
  }
}

} // namespace ovk::capture
