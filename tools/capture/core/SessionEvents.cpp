#include "core/CoreSessionSteps.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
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

} // namespace ovk::capture
