// The one channel between the capture's user process and its root core: a
// Unix stream socket (a socketpair the user process makes), which is the
// core's standard input and output when it starts (pkexec keeps only
// descriptors 0 to 2) and which the core moves off them at once.
//
// Messages are ChannelMessage lines; one descriptor may travel with a
// message (SCM_RIGHTS). Reading is bounded: a line longer than the bound, a
// second descriptor or anything but a descriptor in the control data ends
// the read as Bad, and descriptors that were not asked for are closed.
//
// send() may be called from any thread (a lock keeps lines whole);
// receive() from one thread at a time.
#pragma once

#include "channel/ChannelMessage.h"
#include "io/UniqueFd.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct msghdr;

namespace ovk::capture {

class Channel {
public:
  /// Takes `fd` (a connected Unix stream socket) and closes it at the end.
  explicit Channel(int fd) : fd_(fd) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_.get(); }

  /// Sends `message` (and its descriptor, when not -1, which stays the
  /// caller's). False, with `error` set, when the peer has gone.
  bool send(const ChannelMessage& message, std::string& error);

  enum class Got { Message, Closed, Bad };
  /// Blocks for the next message. `textVerbs` as parseMessage's;
  /// `descriptorVerbs` are the verbs that may bring a descriptor. Bad, with
  /// `error` set, for anything out of the grammar.
  Got receive(ChannelMessage& message, const std::vector<std::string>& textVerbs,
              const std::vector<std::string>& descriptorVerbs, std::string& error);

  /// Whether a whole message is already read and waits (a poll on fd()
  /// would not show it). receive()'s thread.
  bool buffered() const { return pending_.find('\n') != std::string::npos; }

  /// Ends a receive() that blocks on another thread (it returns Closed).
  void stopReading();

private:
  std::optional<Got> takeLine(ChannelMessage& message, const std::vector<std::string>& textVerbs,
                              const std::vector<std::string>& descriptorVerbs, std::string& error);
  bool keepDescriptor(::msghdr& header);

  ovk::io::UniqueFd fd_;
  std::mutex sendLock_;
  // Bytes read past the last line, and the descriptor that came with them
  // (receive()'s thread only).
  std::string pending_;
  ovk::io::UniqueFd pendingFd_;
  // Where in pending_ the read that brought pendingFd_ ended: a stream read
  // that meets a message with a descriptor ends with it, so the descriptor
  // is the line's that holds that last byte, not of lines queued before it.
  std::size_t pendingFdAt_ = 0;
};

/// Whether `fd` is a Unix stream socket (what the core's channel must be).
bool isStreamSocket(int fd);

} // namespace ovk::capture
