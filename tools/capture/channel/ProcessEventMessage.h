// A program starting or ending, as the root core tells the user process of
// it in a flight with --trigger exit:NAME or start:NAME.
//
// The names the user asks for travel in the start message (StartRequest.h)
// as "exits=NAME[/NAME...]" and "starts=NAME[/NAME...]": each name is the
// kernel's name of a program (its comm, at most 15 bytes) made only of the
// channel's value characters less '/', each given once, and a list fits one
// field value. The core matches the kernel's process events against them
// and forwards only the matches, paced (core/ProcessWatch.h), as
//
//   process what=exit|start pid=PID name=NAME [more=N]
//
// where NAME is one of the names asked for and N counts the further matches
// folded into this message since the one before it.
#pragma once

#include "channel/ChannelMessage.h"
#include "flight/FlightTriggers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

// A list of names fills one field at most (isProcessName: FlightTriggers.h).
static_assert(kMaxProcessNamesBytes == kMaxFieldValueBytes);

/// The field value for `names` ("a/b/c"); the caller keeps it within
/// kMaxProcessNamesBytes.
std::string joinProcessNames(const std::vector<std::string>& names);

/// Reads a field value of names. Nothing, with `error` set, for an empty
/// name, a name out of isProcessName or one given twice.
std::optional<std::vector<std::string>> splitProcessNames(const std::string& value,
                                                          std::string& error);

struct ProcessEvent {
  /// True when the program ended, false when it began (exec or a new name).
  bool exited = false;
  std::int32_t pid = 0;
  /// The name it matched.
  std::string name;
};

struct ForwardedEvent {
  ProcessEvent event;
  /// Matches folded into this one since the message before it.
  std::uint64_t more = 0;
};

ChannelMessage processEventMessage(const ForwardedEvent& forwarded);

/// Reads a "process" message. Nothing, with `error` set, when a field is
/// missing, unknown or out of its form.
std::optional<ForwardedEvent> parseProcessEventMessage(const ChannelMessage& message,
                                                       std::string& error);

} // namespace ovk::capture
