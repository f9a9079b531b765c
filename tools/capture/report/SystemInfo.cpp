/*
 * Formats the description of a recording as plain text and supplies facts about the machine for
 * it. systemInfoText queries nothing itself: it prints what the struct already holds, so kernel
 * text, CPU counts and times must be filled in beforehand. Command lines go through shellQuote, so
 * they can be pasted back into a shell.
 */
#include "report/SystemInfo.h"

#include <cstdio>
#include <sys/utsname.h>
#include <unistd.h>

namespace ovk::capture {

std::string shellQuote(const std::string& argument) {
  // An empty argument has no character to object to, yet unquoted it would vanish from the command
  // line; this check sends it on to become ''.
  if (!argument.empty() &&
      argument.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789_-+=/.,:@%") == std::string::npos)
    return argument;
  std::string quoted = "'";
  for (char c : argument) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string isoLocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

std::string systemInfoText(const SystemInfo& info) {
  const auto joined = [](const std::vector<std::string>& items, bool quote) {
    std::string text;
    for (const auto& item : items) {
      if (!text.empty())
        text += ' ';
      text += quote ? shellQuote(item) : item;
    }
    return text;
  };
  std::string text;
  text += "tool: ovk-capture " + info.toolVersion + "\n";
  text += "command line: " + joined(info.commandLine, true) + "\n";
  text += "profiles: " + joined(info.profiles, false) + "\n";
  text += "started: " + isoLocalTime(info.started) + "\n";
  text += "stopped: " + isoLocalTime(info.stopped) + "\n";
  // %g drops trailing zeros: 10.0 gives "10 s", 2.5 gives "2.5 s".
  if (info.durationSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", *info.durationSeconds);
    text += std::string("planned duration: ") + seconds + "\n";
  }
  if (!info.command.empty()) {
    text += "recorded command: " + joined(info.command, true) + "\n";
    text += "command outcome: " + info.commandOutcome + "\n";
  }
  text += "kernel: " + info.kernel + "\n";
  text += "cpus: " + std::to_string(info.cpusOnline) + " online, " +
          std::to_string(info.cpusConfigured) + " configured\n";
  text += "perf: " + info.perfVersion + "\n";
  return text;
}

std::string kernelDescription() {
  utsname name{};
  if (::uname(&name) != 0)
    return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
}

long onlineCpuCount() {
  return ::sysconf(_SC_NPROCESSORS_ONLN);
}

long configuredCpuCount() {
  return ::sysconf(_SC_NPROCESSORS_CONF);
}

} // namespace ovk::capture
