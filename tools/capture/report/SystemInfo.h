// system-info.txt: what a recording was made of, so that the ZIP explains
// itself on another machine.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

struct SystemInfo {
  std::string toolVersion;
  /// The tool's command line, program name first.
  std::vector<std::string> commandLine;
  std::vector<std::string> profiles;
  std::time_t started = 0;
  std::time_t stopped = 0;
  /// The planned length; empty when a command decided it.
  std::optional<double> durationSeconds;
  /// The recorded command and how it ended, when there was one.
  std::vector<std::string> command;
  std::string commandOutcome;
  /// uname: system name, release, version, machine.
  std::string kernel;
  long cpusOnline = 0;
  long cpusConfigured = 0;
  /// perf --version's first line, or why there is none.
  std::string perfVersion;
};

/// `argument` as a POSIX shell would need it typed: unchanged when it holds
/// only safe characters, else in single quotes.
std::string shellQuote(const std::string& argument);

/// `when` as local ISO 8601 time with its offset, "2026-12-22T16:40:05+0100".
std::string isoLocalTime(std::time_t when);

/// The text of system-info.txt: one "name: value" line each.
std::string systemInfoText(const SystemInfo& info);

/// The kernel line from uname(2), and the CPU counts, of this machine.
std::string kernelDescription();
long onlineCpuCount();
long configuredCpuCount();

} // namespace ovk::capture
