// What makes a flight capture save a bundle by itself: the whole machine's
// CPU above a threshold for a while, or a named program starting or ending.
//
// The rules are pure values and functions, so that each is tested on its
// own; reading /proc/stat and the process events live beside them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

struct CpuTriggerSpec {
  /// Percent of the whole machine, 1 to 100.
  double percent = 90;
  /// How long it must stay above, in seconds.
  double seconds = 3;
};

/// The most bytes the kernel keeps of a program's name.
inline constexpr std::size_t kMaxProcessNameBytes = 15;
/// The most bytes the names of one kind of process trigger take together,
/// with one between each two: they travel to the root core as one field of
/// its start message (channel/ProcessEventMessage.h).
inline constexpr std::size_t kMaxProcessNamesBytes = 64;

/// Whether a program's name may be watched for: 1 to 15 of
/// A-Z a-z 0-9 + , - . _ (the root core matches it with the kernel's; here,
/// in the header, because the core links none of the triggers' code).
inline bool isProcessName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxProcessNameBytes &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == ',' || c == '-' || c == '.' || c == '_';
         });
}

struct ProcessTriggerSpec {
  /// exit: the program ended; start: it began (exec or a new name).
  bool onExit = true;
  /// The kernel's name for it, as /proc/PID/comm has it: 1 to 15 of
  /// A-Z a-z 0-9 + , - . _ (isProcessName), which the root core matches.
  std::string name;
};

struct FlightTriggers {
  std::vector<CpuTriggerSpec> cpu;
  std::vector<ProcessTriggerSpec> processes;
};

/// Reads one --trigger value into `triggers`: "cpu>90%:3s", "exit:NAME" or
/// "start:NAME". False, with `error` saying why, for anything else.
bool parseTrigger(const std::string& text, FlightTriggers& triggers, std::string& error);

/// The busy and total jiffies of the whole machine, from /proc/stat's
/// first line.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
/// Nothing when the text has no "cpu " line this reader understands.
std::optional<CpuTimes> parseCpuTimes(const std::string& procStat);
/// Reads /proc/stat now.
std::optional<CpuTimes> readCpuTimes();

/// Fires once the machine's share of busy time stays above the threshold
/// for the time given, then again only after it has fallen below. Fed one
/// reading at a time, with the time it was taken (seconds on any steady
/// clock).
class CpuTrigger {
public:
  explicit CpuTrigger(CpuTriggerSpec spec) : spec_(spec) {}
  /// True when this reading fires the trigger.
  bool feed(double now, CpuTimes times);
  /// The share of the last interval, 0 to 1 (for messages).
  double lastShare() const { return lastShare_; }
  const CpuTriggerSpec& spec() const { return spec_; }

private:
  CpuTriggerSpec spec_;
  std::optional<CpuTimes> previous_;
  double previousTime_ = 0;
  std::optional<double> aboveSince_;
  bool fired_ = false;
  double lastShare_ = 0;
};

} // namespace ovk::capture
