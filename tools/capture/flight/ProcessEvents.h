// Programs starting and ending, as the kernel announces them: the netlink
// process connector, read as events rather than by polling /proc, so that a
// program that lives for ten milliseconds is still seen.
//
// Listening needs CAP_NET_ADMIN (root). Only the names asked for are
// reported, one bounded event each; everything else the kernel says is
// dropped where it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

struct ProcessEvent {
  /// True when the program ended, false when it began.
  bool exited = false;
  std::int32_t pid = 0;
  /// The name it matched.
  std::string name;
};

class ProcessEvents {
public:
  /// Starts listening for `exitNames` ending and `startNames` beginning.
  /// Nothing, with `error` set, when the kernel refuses (not root, or no
  /// connector).
  static std::optional<ProcessEvents> listen(std::vector<std::string> exitNames,
                                             std::vector<std::string> startNames,
                                             std::string& error);
  ProcessEvents(ProcessEvents&& other) noexcept;
  ProcessEvents& operator=(ProcessEvents&&) = delete;
  ProcessEvents(const ProcessEvents&) = delete;
  ~ProcessEvents();

  /// Readable when the kernel has events; for poll.
  int fd() const { return fd_; }
  /// Reads what is there without blocking and returns the matching events
  /// (at most 64 a call).
  std::vector<ProcessEvent> read();

private:
  ProcessEvents(int fd, std::vector<std::string> exitNames, std::vector<std::string> startNames)
      : fd_(fd), exitNames_(std::move(exitNames)), startNames_(std::move(startNames)) {}
  void remember(std::int32_t pid, const std::string& name);

  int fd_ = -1;
  std::vector<std::string> exitNames_;
  std::vector<std::string> startNames_;
  /// Processes seen starting under a name an exit waits for, so that their
  /// end is known when /proc no longer names them; bounded.
  std::vector<std::pair<std::int32_t, std::string>> watched_;
};

} // namespace ovk::capture
