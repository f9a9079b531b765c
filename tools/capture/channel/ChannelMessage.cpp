/*
 * Turns messages into single text lines and back. Writing joins the verb with its fields or its
 * text and cuts the result to the size bound, without checking names or values. Reading is strict:
 * size and control characters first, then the verb, which decides whether the rest is kept as text
 * or split into fields. Both work on their arguments alone and keep no state between calls.
 */
#include "channel/ChannelMessage.h"

#include <algorithm>

namespace ovk::capture {
namespace {

bool isVerb(const std::string& text) {
  return !text.empty() && text.size() <= 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isName(const std::string& text) {
  return !text.empty() && text.size() <= 24 && text.front() != '-' &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// '=' is not in the set, so "a=b=c" is refused: it splits at the first '=' and leaves the value
// "b=c".
bool isValue(const std::string& text) {
  return !text.empty() && text.size() <= kMaxFieldValueBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == ',' || c == '-' || c == '.' || c == '_' || c == '/';
         });
}

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without the cast; with it, UTF-8 text stays whole.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

} // namespace

std::optional<std::string> ChannelMessage::field(const std::string& name) const {
  for (const auto& [key, value] : fields)
    if (key == name)
      return value;
  return std::nullopt;
}

std::string formatMessage(const ChannelMessage& message) {
  std::string line = message.verb;
  if (!message.fields.empty()) {
    for (const auto& [key, value] : message.fields)
      line += " " + key + "=" + value;
  } else if (!message.text.empty()) {
    std::string text = message.text;
    std::replace_if(text.begin(), text.end(), isControl, ' ');
    line += " " + text;
  }
  // One byte is kept for the newline: 4095 + 1 = 4096. Fields within parseMessage's limits stay
  // far below the cut, at most 16 + 16 * (1 + 24 + 1 + 64) = 1456 bytes, so there it only shortens
  // text.
  if (line.size() > kMaxMessageBytes - 1)
    line.resize(kMaxMessageBytes - 1);
  return line + "\n";
}

std::optional<ChannelMessage> parseMessage(const std::string& line,
                                           const std::vector<std::string>& textVerbs,
                                           std::string& error) {
  if (line.size() > kMaxMessageBytes - 1) {
    error = "a message longer than " + std::to_string(kMaxMessageBytes) + " bytes";
    return std::nullopt;
  }
  if (std::any_of(line.begin(), line.end(), isControl)) {
    error = "a message with a control character";
    return std::nullopt;
  }
  ChannelMessage message;
  // Without a space, find gives npos and substr takes the whole line as the verb.
  const auto space = line.find(' ');
  message.verb = line.substr(0, space);
  if (!isVerb(message.verb)) {
    error = "a message without a known form";
    return std::nullopt;
  }
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (space != std::string::npos && rest.empty()) {
    error = "a message ending in a space";
    return std::nullopt;
  }
  if (std::find(textVerbs.begin(), textVerbs.end(), message.verb) != textVerbs.end()) {
    message.text = rest;
    return message;
  }
  std::size_t at = 0;
  while (at < rest.size()) {
    // For "a=1 b=2" the items are 0 to 3 and 4 to 7; the second ends at the size and leaves the
    // loop. Two spaces in a row make an empty item, which fails the name check.
    const auto end = std::min(rest.find(' ', at), rest.size());
    const std::string item = rest.substr(at, end - at);
    const auto equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    if (!isName(name) || !isValue(value)) {
      error = "a field that is not name=value: '" + item.substr(0, 80) + "'";
      return std::nullopt;
    }
    if (message.field(name)) {
      error = "the field " + name + " twice";
      return std::nullopt;
    }
    // Tested before the append, so the sixteenth field is taken and the seventeenth refused.
    if (message.fields.size() == kMaxFields) {
      error = "more than " + std::to_string(kMaxFields) + " fields";
      return std::nullopt;
    }
    message.fields.emplace_back(name, value);
    if (end == rest.size())
      break;
    at = end + 1;
    // A space after the last item, as in "a=1 ", puts `at` on the size; the loop condition alone
    // would end there and accept the line.
    if (at == rest.size()) {
      error = "a message ending in a space";
      return std::nullopt;
    }
  }
  return message;
}

} // namespace ovk::capture
