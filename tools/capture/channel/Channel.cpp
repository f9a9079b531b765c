/*
 * Carries newline-ended messages over a stream socket, which keeps no message boundaries, so lines
 * are cut out of a byte buffer here. Sending formats a message and writes its bytes under a lock.
 * Receiving first tries to cut a line from pending_ and reads the socket when no whole line is
 * there; a descriptor that comes with a read waits in pendingFd_ until its line is cut. These
 * pending members carry over from one receive() to the next without a lock.
 */
#include "channel/Channel.h"

#include "io/Interrupted.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::capture {

bool Channel::send(const ChannelMessage& message, std::string& error) {
  const std::string line = formatMessage(message);
  // Held for the whole loop: sendmsg may take just part of a line, and another thread's bytes must
  // not land between two parts.
  const std::lock_guard<std::mutex> lock(sendLock_);
  std::size_t sent = 0;
  bool first = true;
  while (sent < line.size()) {
    iovec part{const_cast<char*>(line.data() + sent), line.size() - sent};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Attached to the first part alone; repeated with a later part, it would reach the peer as a
    // second descriptor.
    if (first && message.fd >= 0) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* entry = CMSG_FIRSTHDR(&header);
      entry->cmsg_level = SOL_SOCKET;
      entry->cmsg_type = SCM_RIGHTS;
      entry->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(entry), &message.fd, sizeof(int));
    }
    const ssize_t n =
        ovk::io::retryInterrupted([&] { return ::sendmsg(fd_.get(), &header, MSG_NOSIGNAL); });
    if (n <= 0) {
      error = std::string("the channel is closed: ") + std::strerror(errno);
      return false;
    }
    first = false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The first whole line read, as a message with the descriptor that came
// with it; nothing while no whole line is there.
std::optional<Channel::Got> Channel::takeLine(ChannelMessage& message,
                                              const std::vector<std::string>& textVerbs,
                                              const std::vector<std::string>& descriptorVerbs,
                                              std::string& error) {
  const auto end = pending_.find('\n');
  if (end == std::string::npos)
    return std::nullopt;
  const std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  auto parsed = parseMessage(line, textVerbs, error);
  ovk::io::UniqueFd fd;
  // With "ok\nstart\n" read at once, pendingFdAt_ is 8. The first line ends at 2, so the
  // descriptor stays and its position becomes 8 - 3 = 5; the next line ends at 5 and takes it.
  if (pendingFd_ && pendingFdAt_ <= end)
    fd = std::move(pendingFd_);
  else if (pendingFd_)
    pendingFdAt_ -= end + 1;
  // The line's descriptor has already moved into fd, so this return and the next one close it.
  if (!parsed)
    return Got::Bad;
  const bool mayBring = std::find(descriptorVerbs.begin(), descriptorVerbs.end(), parsed->verb) !=
                        descriptorVerbs.end();
  if (fd && !mayBring) {
    error = "a descriptor with the message " + parsed->verb;
    return Got::Bad;
  }
  // From here the message's holder owns it (ChannelMessage::fd).
  parsed->fd = fd.release();
  message = std::move(*parsed);
  return Got::Message;
}

// Keeps the first descriptor a read brought (while none waits already) and
// closes any other; false when the read brought more than one, or control
// data of another kind.
bool Channel::keepDescriptor(msghdr& header) {
  int received = 0;
  bool odd = (header.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&header); entry != nullptr;
       entry = CMSG_NXTHDR(&header, entry)) {
    if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) {
      odd = true;
      continue;
    }
    // cmsg_len counts the header too; without it, two descriptors leave 8 bytes, and 8 / 4 = 2.
    const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int number = -1;
      std::memcpy(&number, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
      // The number is already open in this process, so it gets an owner at once; unless moved to
      // pendingFd_, it closes at the end of this turn.
      ovk::io::UniqueFd fd(number);
      if (received++ == 0 && !pendingFd_ && !odd)
        pendingFd_ = std::move(fd);
    }
  }
  return !odd && received <= 1;
}

Channel::Got Channel::receive(ChannelMessage& message, const std::vector<std::string>& textVerbs,
                              const std::vector<std::string>& descriptorVerbs, std::string& error) {
  // This assignment closes nothing: the caller must have taken over a descriptor in `message`
  // before passing it in again.
  message = ChannelMessage();
  for (;;) {
    if (const auto got = takeLine(message, textVerbs, descriptorVerbs, error))
      return *got;
    // The longest legal line is 4095 bytes and a newline. Stopping here also keeps the read below
    // from having length zero, whose result of 0 would look like the peer's close.
    if (pending_.size() >= kMaxMessageBytes) {
      error = "a message longer than " + std::to_string(kMaxMessageBytes) + " bytes";
      return Got::Bad;
    }
    // Never more than the rest of the bound, so that a descriptor is always
    // read with the line it came with.
    char buffer[kMaxMessageBytes];
    iovec part{buffer, kMaxMessageBytes - pending_.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    const bool hadFd = static_cast<bool>(pendingFd_);
    // recvmsg writes the used length back to msg_controllen, so each attempt sets it anew.
    const ssize_t n = ovk::io::retryInterrupted([&] {
      header.msg_controllen = sizeof control;
      return ::recvmsg(fd_.get(), &header, MSG_CMSG_CLOEXEC);
    });
    // A failed read leaves the control buffer as it was given: nothing came.
    if (n >= 0 && !keepDescriptor(header)) {
      // keepDescriptor may have stored the first descriptor before it met the second.
      pendingFd_.reset();
      error = "more than one descriptor, or other control data, with a message";
      return Got::Bad;
    }
    if (n == 0 ||
        (n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == EBADF || errno == ENOTCONN))) {
      pendingFd_.reset();
      if (!pending_.empty()) {
        error = "the channel closed in the middle of a message";
        return Got::Bad;
      }
      return Got::Closed;
    }
    if (n < 0) {
      error = std::string("cannot read the channel: ") + std::strerror(errno);
      return Got::Bad;
    }
    // hadFd tells a descriptor this read brought from one already waiting, whose position must
    // stay. With 3 bytes pending and 6 read, the position is 8.
    if (pendingFd_ && !hadFd)
      pendingFdAt_ = pending_.size() + static_cast<std::size_t>(n) - 1;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Shuts the reading side alone, so fd_ stays open and send() can still be used.
void Channel::stopReading() {
  ::shutdown(fd_.get(), SHUT_RD);
}

bool isStreamSocket(int fd) {
  struct stat info {};
  int type = 0;
  socklen_t length = sizeof type;
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace ovk::capture
