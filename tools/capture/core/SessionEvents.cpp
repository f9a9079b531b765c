#include "core/CoreSessionSteps.h"

#include "io/DescriptorIo.h"
#include "io/Interrupted.h"
#include "process/ProcessHandle.h"

#include <poll.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

// The byte the channel's reader posts for "discard": any non-zero value.
constexpr unsigned char kDiscard = 1;
const std::vector<std::string> kBringFolders{"snapshot", "stop"};

} // namespace

void CoreSession::post(Event event) {
  {
    const std::lock_guard<std::mutex> lock(eventsLock_);
    events_.push_back(std::move(event));
  }
  const unsigned char one = 1;
  ovk::io::writeAll(eventsWrite_.get(), &one, 1);
}

std::optional<CoreSession::Event> CoreSession::takeEvent() {
  unsigned char byte = 0;
  if (ovk::io::retryInterrupted([&] { return ::read(eventsRead_.get(), &byte, 1); }) != 1)
    return std::nullopt;
  const std::lock_guard<std::mutex> lock(eventsLock_);
  if (events_.empty())
    return std::nullopt;
  Event event = std::move(events_.front());
  events_.erase(events_.begin());
  return event;
}

void CoreSession::startReader() {
  ovk::io::makePipe(eventsRead_, eventsWrite_);
  reader_ = std::thread([this] {
    for (;;) {
      ChannelMessage message;
      std::string error;
      const Channel::Got got = channel_.receive(message, kNoText, kBringFolders, error);
      // The descriptor a message brought is the reader's until it is
      // posted; closed here when the message is anything else.
      ovk::io::UniqueFd brought(std::exchange(message.fd, -1));
      if (got == Channel::Got::Message && message.fields.empty()) {
        if (message.verb == "discard") {
          signals_.post(kDiscard);
          continue;
        }
        if (message.verb == "snapshot" && brought) {
          post({Event::Kind::Snapshot, std::move(brought)});
          continue;
        }
        if (message.verb == "stop") {
          post({Event::Kind::Stop, std::move(brought)});
          continue;
        }
      }
      // The user's process has gone (or speaks out of the grammar): the
      // recording is stopped and kept, never discarded by default.
      post({Event::Kind::Stop, {}});
      return;
    }
  });
}

void CoreSession::stopReader() {
  if (!reader_.joinable())
    return;
  channel_.stopReading();
  reader_.join();
  events_.clear();
  eventsRead_.reset();
  eventsWrite_.reset();
}

// Waits until the user asks to stop (or has gone) or asks to discard. False
// when the recording was discarded.
bool CoreSession::waitForTheEnd(ovk::io::UniqueFd& stopFolder) {
  stopFolder.reset();
  // Our perf's end, seen through a handle: the recorder's child, not ours,
  // so the handle only watches it.
  ovk::process::ProcessHandle perf;
  if (ourPerf_)
    perf = ovk::process::ProcessHandle::open(*ourPerf_);
  for (;;) {
    pollfd entries[4] = {{cancellation_->wakeFd(), POLLIN, 0},
                         {eventsRead_.get(), POLLIN, 0},
                         {stopFd_, POLLIN, 0},
                         {static_cast<int>(perf.native()), POLLIN, 0}};
    if (ovk::io::retryInterrupted([&] { return ::poll(entries, 4, -1); }) < 0)
      return true;
    if (cancellation_->signal() != 0)
      return false;
    if (entries[2].revents != 0) {
      // Nobody on the channel asked: said before the stop, so that the
      // user's process reads this before it sees perf end, and takes the
      // answer that follows as the end of the capture.
      say("terminated");
      return true;
    }
    if ((entries[1].revents & POLLIN) != 0) {
      auto event = takeEvent();
      if (!event)
        continue;
      if (event->kind == Event::Kind::Stop) {
        stopFolder = std::move(event->fd);
        return true;
      }
      std::string why;
      if (snapshot(std::move(event->fd), why))
        say("placed");
      else
        say("failed", why);
      if (cancellation_->signal() != 0)
        return false;
    }
    if ((entries[3].revents & POLLIN) != 0) {
      // perf ended early (killed, its disk full, its lifetime over): the
      // user is told, and the stop places what it wrote.
      perf.close();
      say("ended");
    }
  }
}

} // namespace ovk::capture
