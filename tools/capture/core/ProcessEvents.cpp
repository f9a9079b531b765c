#include "core/ProcessEvents.h"

#include "io/DescriptorIo.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovk::capture {

namespace {

constexpr std::size_t kWatchedLimit = 4096;

// The name up to its line end, not trimmed: a name may end in a blank.
// Opened close-on-exec, since the main thread starts the recorder meanwhile.
std::string commOf(std::int32_t pid) {
  std::string text;
  if (!ovk::io::readSmallFile("/proc/" + std::to_string(pid) + "/comm", text, 64))
    return {};
  return text.substr(0, text.find('\n'));
}

// A burst of some ten thousand events (each takes under a kilobyte of the
// buffer, which the kernel doubles for its own bookkeeping); the default
// holds a few hundred. A storm that outpaces the reader for longer still
// loses what overflows.
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

bool among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::optional<ProcessEvents> ProcessEvents::listen(std::vector<std::string> exitNames,
                                                   std::vector<std::string> startNames,
                                                   std::string& error) {
  ovk::io::UniqueFd fd(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!fd) {
    error = std::string("cannot open the kernel's process events: ") + std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("cannot listen to the kernel's process events (needs root): ") +
            std::strerror(errno);
    return std::nullopt;
  }
  // Every process on the machine reports here: a build starting thousands of
  // compilers overflows the default buffer, and what overflows is lost
  // (recv fails with ENOBUFS). The core is root, so it may go past the
  // system's limit; a buffer it cannot have leaves the default.
  const int bufferBytes = kReceiveBufferBytes;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);
  // A netlink header, the connector's header and the one operation.
  alignas(
      nlmsghdr) unsigned char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  if (::send(fd.get(), request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
    error = std::string("cannot listen to the kernel's process events: ") + std::strerror(errno);
    return std::nullopt;
  }
  return ProcessEvents(std::move(fd), std::move(exitNames), std::move(startNames));
}

void ProcessEvents::forget(std::int32_t pid) {
  const auto seen = std::find_if(watched_.begin(), watched_.end(),
                                 [pid](const auto& entry) { return entry.first == pid; });
  if (seen != watched_.end())
    watched_.erase(seen);
}

void ProcessEvents::remember(std::int32_t pid, const std::string& name) {
  for (auto& entry : watched_)
    if (entry.first == pid) {
      entry.second = name;
      return;
    }
  if (watched_.size() >= kWatchedLimit)
    watched_.erase(watched_.begin());
  watched_.emplace_back(pid, name);
}

std::vector<ProcessEvent> ProcessEvents::read() {
  std::vector<ProcessEvent> events;
  alignas(nlmsghdr) char buffer[8192];
  // Bounded by what is read, not only by what matches: a storm of other
  // programs must not keep the reader from its stop.
  for (int reads = 0; reads < 64 && events.size() < 64; ++reads) {
    const ssize_t received = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (received <= 0)
      break;
    int left = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP)
        continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->len < sizeof(proc_event))
        continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      if (event.what == proc_event::PROC_EVENT_EXEC || event.what == proc_event::PROC_EVENT_COMM) {
        const std::int32_t pid = event.what == proc_event::PROC_EVENT_EXEC
                                     ? event.event_data.exec.process_tgid
                                     : event.event_data.comm.process_tgid;
        // A new name: the kernel's, for COMM; /proc's, read at once, for
        // an exec (the process is alive, or a zombie that still has it).
        const std::string name =
            event.what == proc_event::PROC_EVENT_COMM
                ? std::string(event.event_data.comm.comm, strnlen(event.event_data.comm.comm, 16))
                : commOf(pid);
        // Renamed away from a name an exit waits for, it no longer ends
        // under that name.
        if (among(exitNames_, name))
          remember(pid, name);
        else
          forget(pid);
        if (among(startNames_, name))
          events.push_back({false, pid, name});
      } else if (event.what == proc_event::PROC_EVENT_EXIT &&
                 event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
        const std::int32_t pid = event.event_data.exit.process_tgid;
        std::string name;
        const auto seen = std::find_if(watched_.begin(), watched_.end(),
                                       [pid](const auto& entry) { return entry.first == pid; });
        if (seen != watched_.end()) {
          name = seen->second;
          watched_.erase(seen);
        } else {
          // Started before the listening began: still named in /proc while
          // it is a zombie.
          name = commOf(pid);
        }
        if (among(exitNames_, name))
          events.push_back({true, pid, name});
      }
    }
  }
  return events;
}

} // namespace ovk::capture
