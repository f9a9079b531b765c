/*
 * Builds the message that asks for a recording and reads it back under strict rules. Writing
 * leaves out options that hold their defaults, while profiles and mode are written each time.
 * Reading goes through the fields in any order, checks each value as it comes, and tests what
 * depends on several fields after the loop. The message's descriptor is not looked at on either
 * side and stays the caller's concern.
 */
#include "channel/StartRequest.h"

#include "channel/ProcessEventMessage.h"
#include "cli/CaptureOptions.h"

#include <algorithm>
#include <iterator>

namespace ovk::capture {
namespace {

// fp, lbr, dwarf, or dwarf,BYTES with BYTES a multiple of 8 within perf's
// bounds (8 to 65528), in plain digits.
bool isCallGraph(const std::string& value) {
  if (value == "fp" || value == "lbr" || value == "dwarf")
    return true;
  if (value.rfind("dwarf,", 0) != 0)
    return false;
  // Skips the 6 characters of "dwarf,". At most five digits reach stol, so it cannot overflow:
  // "dwarf,8192" passes, "dwarf,100" fails as 100 % 8 is 4, and "dwarf,65536" is over the bound.
  const std::string bytes = value.substr(6);
  if (bytes.empty() || bytes.size() > 5 || bytes[0] == '0' ||
      bytes.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long number = std::stol(bytes);
  return number >= 8 && number <= 65528 && number % 8 == 0;
}

} // namespace

ChannelMessage startMessage(const StartRequest& request) {
  ChannelMessage message;
  message.verb = "start";
  std::string profiles;
  // Joined with '+', which parseStartRequest splits on; the names are not checked here.
  for (const auto& name : request.profiles)
    profiles += (profiles.empty() ? "" : "+") + name;
  message.fields = {{"profiles", profiles}, {"mode", request.fileMode ? "file" : "memory"}};
  if (request.flight)
    message.fields.emplace_back("flight", "on");
  if (!request.callGraph.empty())
    message.fields.emplace_back("callgraph", request.callGraph);
  if (!request.exitNames.empty())
    message.fields.emplace_back("exits", joinProcessNames(request.exitNames));
  if (!request.startNames.empty())
    message.fields.emplace_back("starts", joinProcessNames(request.startNames));
  return message;
}

std::optional<StartRequest> parseStartRequest(const ChannelMessage& message, std::string& error) {
  if (message.verb != "start") {
    error = "the first message must be start, not " + message.verb;
    return std::nullopt;
  }
  StartRequest request;
  // Presence needs its own flags: a missing mode would otherwise read as memory, since fileMode
  // starts false.
  bool haveProfiles = false, haveMode = false;
  // parseMessage has already refused a field given twice. This loop relies on that, as a second
  // profiles field would add to the first one's list.
  for (const auto& [name, value] : message.fields) {
    if (name == "profiles") {
      haveProfiles = true;
      std::size_t at = 0;
      // Runs to <= size, so a trailing '+' gives one more, empty name to look up. For "x+y" the
      // names start at 0 and 2, and `at` = 4 ends the loop.
      while (at <= value.size()) {
        const auto end = std::min(value.find('+', at), value.size());
        const std::string profile = value.substr(at, end - at);
        const auto known = std::find(std::begin(kKnownProfiles), std::end(kKnownProfiles), profile);
        if (known == std::end(kKnownProfiles) ||
            std::find(request.profiles.begin(), request.profiles.end(), profile) !=
                request.profiles.end()) {
          error = "profiles holds '" + profile + "', not a known profile given once";
          return std::nullopt;
        }
        request.profiles.push_back(profile);
        at = end + 1;
      }
    } else if (name == "mode") {
      haveMode = true;
      if (value != "memory" && value != "file") {
        error = "mode is '" + value + "', not memory or file";
        return std::nullopt;
      }
      request.fileMode = value == "file";
    } else if (name == "callgraph") {
      if (!isCallGraph(value)) {
        error = "callgraph is '" + value + "', not fp, lbr, dwarf or dwarf,BYTES";
        return std::nullopt;
      }
      request.callGraph = value;
    } else if (name == "flight") {
      if (value != "on") {
        error = "flight is '" + value + "', not on";
        return std::nullopt;
      }
      request.flight = true;
    } else if (name == "exits" || name == "starts") {
      // Kept apart from `error` so that the field's name can be put before the reason.
      std::string why;
      const auto names = splitProcessNames(value, why);
      if (!names) {
        error = name + " holds " + why;
        return std::nullopt;
      }
      (name == "exits" ? request.exitNames : request.startNames) = *names;
    } else {
      error = "the start message has an unknown field " + name;
      return std::nullopt;
    }
  }
  if (!haveProfiles || !haveMode) {
    error = std::string("the start message lacks its ") + (haveProfiles ? "mode" : "profiles");
    return std::nullopt;
  }
  // Must wait until all fields are read, since flight may come after exits or starts in the line.
  if (!request.flight && (!request.exitNames.empty() || !request.startNames.empty())) {
    error = "exits and starts go with flight=on";
    return std::nullopt;
  }
  return request;
}

} // namespace ovk::capture
