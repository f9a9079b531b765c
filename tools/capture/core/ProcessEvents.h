// Programs starting and ending, as the kernel announces them: the netlink
// process connector, read as events rather than by polling /proc, so that a
// program that lives for ten milliseconds is still seen.
//
// Listening needs CAP_NET_ADMIN (root): the root core listens and forwards
// the matches (core/ProcessWatch.h). Only the names asked for are reported,
// one bounded event each; everything else the kernel says is dropped where
// it is read.
#pragma once

#include "channel/ProcessEventMessage.h"
#include "io/UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

class ProcessEvents {
public:
  /// Starts listening for `exitNames` ending and `startNames` beginning.
  /// Nothing, with `error` set, when the kernel refuses (not root, or no
  /// connector).
  static std::optional<ProcessEvents> listen(std::vector<std::string> exitNames,
                                             std::vector<std::string> startNames,
                                             std::string& error);
  ProcessEvents(ProcessEvents&& other) noexcept = default;
  ProcessEvents& operator=(ProcessEvents&&) = delete;
  ProcessEvents(const ProcessEvents&) = delete;

  /// Readable when the kernel has events; for poll.
  int fd() const { return fd_.get(); }
  /// Reads what is there without blocking and returns the matching events
  /// (at most 64 of the kernel's messages a call).
  std::vector<ProcessEvent> read();

private:
  ProcessEvents(ovk::io::UniqueFd fd, std::vector<std::string> exitNames,
                std::vector<std::string> startNames)
      : fd_(std::move(fd)), exitNames_(std::move(exitNames)), startNames_(std::move(startNames)) {}
  void remember(std::int32_t pid, const std::string& name);
  void forget(std::int32_t pid);

  ovk::io::UniqueFd fd_;
  std::vector<std::string> exitNames_;
  std::vector<std::string> startNames_;
  /// Processes seen starting under a name an exit waits for, so that their
  /// end is known when /proc no longer names them; bounded.
  std::vector<std::pair<std::int32_t, std::string>> watched_;
};

} // namespace ovk::capture
