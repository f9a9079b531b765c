/*
 * Checks option values and turns them into numbers or names. The number readers test length and
 * characters before they convert, because the C library's own parsers would also accept signs,
 * leading blanks or trailing text. Failure comes back as false or an empty optional, and the
 * setters in CaptureOptions.cpp word the message; parseProfiles words its own.
 */
#include "cli/OptionValues.h"

#include "cli/CaptureOptions.h"
#include "text/Quoted.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ovk::capture {
namespace {

bool isProfileCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isKnownProfile(const std::string& name) {
  for (const char* profile : kKnownProfiles) {
    const std::string known = profile;
    // The sizes are compared first because std::equal reads as many characters from `name` as
    // `known` has.
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
          const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        }))
      return true;
  }
  return false;
}

// The highest pid Linux hands out (PID_MAX_LIMIT).
constexpr long kMostPid = 4194304;

} // namespace

bool isCallGraph(const std::string& value) {
  if (value == "fp" || value == "dwarf" || value == "lbr")
    return true;
  const std::string prefix = "dwarf,";
  // The size test comes before the look at the first digit. Five digits are enough for 65528, and
  // a leading zero is refused.
  if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size() ||
      value.size() > prefix.size() + 5 || value[prefix.size()] == '0' ||
      value.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
    return false;
  const long bytes = std::strtol(value.c_str() + prefix.size(), nullptr, 10);
  // "dwarf,8192" passes; "dwarf,100" does not, as 100 leaves 4 when divided by 8.
  return bytes >= 8 && bytes <= 65528 && bytes % 8 == 0;
}

std::optional<long> parsePid(const std::string& text) {
  // Seven digits are enough for kMostPid, and the length limit keeps std::stol from throwing on a
  // huge number.
  const bool digits = !text.empty() && text.size() <= 7 &&
                      text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0';
  if (!digits)
    return std::nullopt;
  const long pid = std::stol(text);
  if (pid < 1 || pid > kMostPid)
    return std::nullopt;
  return pid;
}

std::optional<unsigned> parseKeep(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 6 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  // Malformed text becomes 0 and is refused together with a real 0. Six digits at most always fit
  // an unsigned.
  const unsigned long keep = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
  if (keep == 0)
    return std::nullopt;
  return static_cast<unsigned>(keep);
}

bool isVariableName(const std::string& name) {
  return !name.empty() &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                "0123456789_") == std::string::npos;
}

std::optional<double> parseDuration(const std::string& text) {
  // strtod alone would take " 5", "5x" up to the x, "inf", "nan" and hex.
  if (text.empty() || text.size() > 32)
    return std::nullopt;
  bool digits = false;
  bool dot = false;
  // Digits and a single dot pass, so "5." and ".5" are fine, while "-1" and "1e3" are not. A lone
  // "." gets through the loop and fails the digit test.
  for (char c : text) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c == '.' && !dot)
      dot = true;
    else
      return std::nullopt;
  }
  if (!digits)
    return std::nullopt;
  // strtod sets errno on a range error but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value))
    return std::nullopt;
  if (value <= 0.0 || value > kMaxDurationSeconds)
    return std::nullopt;
  return value;
}

std::vector<std::string> parseProfiles(const std::string& text, std::string& error) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t')
      ++end;
    const std::string name = text.substr(at, end - at);
    at = end;
    // The word is never empty here, since blanks were skipped before it began.
    if (!std::all_of(name.begin(), name.end(), isProfileCharacter)) {
      error = "invalid profile name " + ovk::text::singleQuoted(name) +
              ": profile names hold letters, digits, '_' and '-' only";
      return {};
    }
    if (!isKnownProfile(name)) {
      std::string known;
      for (const char* profile : kKnownProfiles)
        known += (known.empty() ? "" : ", ") + std::string(profile);
      error =
          "unknown profile " + ovk::text::singleQuoted(name) + " (known profiles: " + known + ")";
      return {};
    }
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  // Reached with no names when the text is empty or all blanks. `error` is not cleared on success,
  // so the caller must pass it in empty.
  if (names.empty())
    error = "--profiles needs at least one profile name, such as \"CPU GPU\"";
  return names;
}

} // namespace ovk::capture
