/*
 * Picks numbers, times, ids, words and fields out of single pieces of perf script's text, and
 * decides how an event is weighed. The parsers return false on text that does not fit instead of
 * guessing, which lets a caller try them on successive words until a pair matches.
 */
#include "fold/PerfScriptText.h"

#include <algorithm>
#include <array>

namespace ovk::capture::perfscript {
namespace {

// The events that sample the CPU's time; anything else is counted by record.
constexpr std::array<std::string_view, 6> kCpuEvents{"cycles",     "cpu-cycles",   "cpu-clock",
                                                     "task-clock", "instructions", "ref-cycles"};

} // namespace

Measure measureOf(std::string_view event) {
  // Compared whole and first: cut at its ':' like the others, this name would be just "sched".
  if (event == kSwitchEvent)
    return Measure::OffCpuNanoseconds;
  // "cycles/freq=999/", "cycles:P", "cpu-clock:u": the name before its settings.
  const auto end = event.find_first_of("/:");
  const std::string_view base = event.substr(0, end);
  for (const auto name : kCpuEvents)
    if (base == name)
      return Measure::CpuSamples;
  return Measure::Events;
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parseNumber(std::string_view text, std::int64_t& value) {
  // Eighteen digits stay below the int64 maximum of about 9.2e18, so the sum cannot overflow. On
  // failure value is left as it was.
  if (!isDigits(text) || text.size() > 18)
    return false;
  value = 0;
  for (char c : text)
    value = value * 10 + (c - '0');
  return true;
}

bool parseTime(std::string_view text, std::uint64_t& ns) {
  if (text.size() < 3 || text.back() != ':')
    return false;
  text.remove_suffix(1);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos)
    return false;
  std::int64_t seconds = 0;
  const std::string_view fraction = text.substr(dot + 1);
  if (!parseNumber(text.substr(0, dot), seconds) || !isDigits(fraction) || fraction.size() > 9)
    return false;
  std::int64_t part = 0;
  parseNumber(fraction, part);
  // Scales by the digits written, so leading zeros count: "5.000001:" has the part 1 in six
  // digits, times 10 three times, giving 1000 ns after the 5 seconds.
  for (std::size_t digits = fraction.size(); digits < 9; ++digits)
    part *= 10;
  ns = static_cast<std::uint64_t>(seconds) * 1000000000ull + static_cast<std::uint64_t>(part);
  return true;
}

bool parseId(std::string_view text, std::int64_t& value) {
  if (text == "-1") {
    value = -1;
    return true;
  }
  return parseNumber(text, value);
}

std::vector<Token> tokens(std::string_view text, std::size_t limit) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    while (i < text.size() && text[i] == ' ')
      ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ')
      ++i;
    if (i > start)
      out.push_back({text.substr(start, i - start), start});
  }
  return out;
}

std::string_view traceField(std::string_view trace, std::string_view key, bool last) {
  // The space in front keeps "pid" from matching inside "next_pid=", and the padding lets a key at
  // the very start match too.
  const std::string needle = " " + std::string(key) + "=";
  const std::string padded = " " + std::string(trace);
  const auto at = last ? padded.rfind(needle) : padded.find(needle);
  if (at == std::string::npos)
    return {};
  // One less for the padding: for "b" in "a=1 b=2" the needle is found at 4, and 4 + 3 - 1 = 6 is
  // the '2'. The result views the caller's text, not the local copy.
  const std::size_t start = at + needle.size() - 1; // in `trace`
  const auto end = trace.find(' ', start);
  return trace.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace ovk::capture::perfscript
