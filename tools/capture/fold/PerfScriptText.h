// The text of perf script's records, as StackFold reads it: the event's
// measure, numbers, times and ids as perf prints them, words and fields.
// Pure functions of their text.
#pragma once

#include "fold/StackFold.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovk::capture::perfscript {

inline constexpr std::string_view kSwitchEvent = "sched:sched_switch";

/// How an event's records are weighed: the switch event by time switched
/// out, the CPU's own sampling events by sample, any other by record.
Measure measureOf(std::string_view event);

bool isDigits(std::string_view text);
/// Digits only, at most 18 of them.
bool parseNumber(std::string_view text, std::int64_t& value);
/// "966.205850123:" (with --ns) or "966.205850:" to nanoseconds.
bool parseTime(std::string_view text, std::uint64_t& ns);
/// A pid or tid as perf prints it: a task that has already gone is -1.
bool parseId(std::string_view text, std::int64_t& value);

struct Token {
  std::string_view text;
  /// Where it starts in the text split.
  std::size_t at;
};

/// The first `limit` space-separated words of `text`.
std::vector<Token> tokens(std::string_view text, std::size_t limit);

/// The value of "key=" in a tracepoint's text, up to the next space: the
/// first or the `last` where the text names it more than once.
std::string_view traceField(std::string_view trace, std::string_view key, bool last);

/// The last part of a path.
std::string baseName(std::string_view path);

} // namespace ovk::capture::perfscript
