/*
 * Converts process events and lists of program names to and from the channel's field values. An
 * event becomes a message with named fields, and reading one back checks each field's form and
 * then that the required ones were there. Name lists are joined with '/', and splitting refuses
 * bad or repeated names. The functions share no state; the readers report a refusal through
 * `error` and an empty result.
 */
#include "channel/ProcessEventMessage.h"

#include <algorithm>
#include <limits>

namespace ovk::capture {
namespace {

// Plain decimal digits without a leading zero, at most `limit`.
std::optional<std::uint64_t> plainNumber(const std::string& text, std::uint64_t limit) {
  // Nineteen digits stay below 2^64, about 1.8 * 10^19, so stoull cannot overflow and throw. A
  // single "0" passes, while "07" does not.
  if (text.empty() || text.size() > 19 || (text[0] == '0' && text.size() > 1) ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::uint64_t number = std::stoull(text);
  if (number > limit)
    return std::nullopt;
  return number;
}

} // namespace

std::string joinProcessNames(const std::vector<std::string>& names) {
  std::string value;
  for (const auto& name : names)
    value += (value.empty() ? "" : "/") + name;
  return value;
}

std::optional<std::vector<std::string>> splitProcessNames(const std::string& value,
                                                          std::string& error) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // The bound is <= so that an empty value or a trailing '/' still gives a last, empty name to
  // refuse. For "a/b" the names start at 0 and 2; `at` then becomes 4, past the size of 3, and the
  // loop ends.
  while (at <= value.size()) {
    const auto end = std::min(value.find('/', at), value.size());
    const std::string name = value.substr(at, end - at);
    if (!isProcessName(name) || std::find(names.begin(), names.end(), name) != names.end()) {
      error = "'" + name + "' is not a program's name given once (1 to " +
              std::to_string(kMaxProcessNameBytes) + " of A-Z a-z 0-9 + , - . _)";
      return std::nullopt;
    }
    names.push_back(name);
    at = end + 1;
  }
  return names;
}

ChannelMessage processEventMessage(const ForwardedEvent& forwarded) {
  ChannelMessage message;
  message.verb = "process";
  message.fields = {{"what", forwarded.event.exited ? "exit" : "start"},
                    {"pid", std::to_string(forwarded.event.pid)},
                    {"name", forwarded.event.name}};
  // Left out when zero; the reader's default of 0 stands for the missing field.
  if (forwarded.more != 0)
    message.fields.emplace_back("more", std::to_string(forwarded.more));
  return message;
}

std::optional<ForwardedEvent> parseProcessEventMessage(const ChannelMessage& message,
                                                       std::string& error) {
  ForwardedEvent forwarded;
  bool haveWhat = false, havePid = false, haveName = false;
  // Each branch tests name and value together, so a known field with a bad value falls through to
  // the same refusal as an unknown one.
  for (const auto& [name, value] : message.fields) {
    if (name == "what" && (value == "exit" || value == "start")) {
      haveWhat = true;
      forwarded.event.exited = value == "exit";
    } else if (name == "pid" && plainNumber(value, std::numeric_limits<std::int32_t>::max())) {
      havePid = true;
      // plainNumber has already held the value to the int32 maximum, so the cast loses nothing.
      forwarded.event.pid = static_cast<std::int32_t>(std::stoll(value));
    } else if (name == "name" && isProcessName(value)) {
      haveName = true;
      forwarded.event.name = value;
    } else if (name == "more" && plainNumber(value, std::numeric_limits<std::uint64_t>::max())) {
      forwarded.more = *plainNumber(value, std::numeric_limits<std::uint64_t>::max());
    } else {
      error = "a process event with the field " + name + "=" + value;
      return std::nullopt;
    }
  }
  // plainNumber lets pid 0 through, so it is refused here.
  if (message.verb != "process" || !haveWhat || !havePid || !haveName || forwarded.event.pid == 0) {
    error = "a process event without its what, pid or name";
    return std::nullopt;
  }
  return forwarded;
}

} // namespace ovk::capture
