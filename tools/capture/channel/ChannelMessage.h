// One message between the capture's user process and its root core.
//
// A message is one line of at most kMaxMessageBytes: a verb of lower-case
// letters, then either named fields ("name=value", separated by one space,
// each name once) or, for the core's words to the user, one free text. Values
// are short tokens of letters, digits and "+,-._/"; text holds no control
// character. Reading is a pure function, so every rule is tested from a
// table; nothing that does not match exactly is taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovk::capture {

inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxFieldValueBytes = 64;
inline constexpr std::size_t kMaxFields = 16;

struct ChannelMessage {
  std::string verb;
  std::vector<std::pair<std::string, std::string>> fields;
  /// The free text of a text message (no fields then).
  std::string text;
  /// A descriptor that came with the message (SCM_RIGHTS), or -1; owned by
  /// whoever holds the message.
  int fd = -1;

  /// The value of field `name`, when given.
  std::optional<std::string> field(const std::string& name) const;
};

/// The line for `message`, newline included: fields when it has any, else
/// its text (control characters become spaces, cut to fit the bound).
std::string formatMessage(const ChannelMessage& message);

/// Reads one line (without its newline). `textVerbs` are the verbs whose
/// rest is free text; every other verb takes fields. Nothing, with `error`
/// set, for a line that breaks any rule.
std::optional<ChannelMessage> parseMessage(const std::string& line,
                                           const std::vector<std::string>& textVerbs,
                                           std::string& error);

} // namespace ovk::capture
