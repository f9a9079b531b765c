// The one message that starts a recording: what the user process asks the
// root core to record, as named fields, with the output folder's descriptor.
//
//   start profiles=NAME[+NAME...] mode=memory|file [flight=on]
//         [callgraph=fp|lbr|dwarf|dwarf,BYTES]
//         [exits=NAME[/NAME...]] [starts=NAME[/NAME...]]        (+ the folder)
//
// Every field is required unless said otherwise, each value is checked
// against its own short list, and a field the core does not know refuses
// the request: nothing the user sends reaches the recorder's command line
// but these values. An option that the core must know of adds its field
// here, in both functions, strictly read.
#pragma once

#include "channel/ChannelMessage.h"

#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

struct StartRequest {
  /// The recorder's profile names, as kKnownProfiles spells them, each once.
  std::vector<std::string> profiles;
  /// The recorder's file mode instead of its memory rings.
  bool fileMode = false;
  /// A flight (--flight): the recorder keeps recording for snapshots.
  bool flight = false;
  /// The recorder's -callgraph value (--call-graph); empty for its default.
  std::string callGraph;
  /// A flight's --trigger exit:NAME and start:NAME: the programs whose end
  /// or start the core forwards (ProcessEventMessage.h); only with flight.
  std::vector<std::string> exitNames;
  std::vector<std::string> startNames;
};

/// The start message for `request` (its descriptor left for the caller).
ChannelMessage startMessage(const StartRequest& request);

/// Reads a start message. Nothing, with `error` set, when any field is
/// missing, unknown, given twice or holds anything but its allowed values.
std::optional<StartRequest> parseStartRequest(const ChannelMessage& message, std::string& error);

} // namespace ovk::capture
