/*
 * Reads the recorder's status by searching its output for fixed phrases, so the result depends on
 * that exact wording.
 */
#include "core/RecorderStatus.h"

#include <cstdlib>
#include <sstream>

namespace ovk::capture {

namespace {

std::optional<long> numberAfter(const std::string& text, const std::string& tag) {
  const auto at = text.find(tag);
  if (at == std::string::npos)
    return std::nullopt;
  const char* begin = text.c_str() + at + tag.size();
  char* end = nullptr;
  const long value = std::strtol(begin, &end, 10);
  // No digits after the tag means no number, rather than 0.
  if (end == begin)
    return std::nullopt;
  return value;
}

} // namespace

RecorderStatus parseRecorderStatus(int exitCode, const std::string& output) {
  RecorderStatus status;
  std::istringstream lines(output);
  // Empty lines leave the text empty, so the loop passes over them and stops at the first other
  // line that is not a "state: " line.
  for (std::string line; status.said.empty() && std::getline(lines, line);)
    if (line.rfind("state: ", 0) != 0)
      status.said = line;
  status.recording =
      exitCode == 0 && output.find("a recording is in progress") != std::string::npos;
  // Without a recording in progress, the exit code and the -stop hint must both be there.
  status.holdsReport = status.recording || ((exitCode == 0 || exitCode == 7) &&
                                            output.find("-stop PATH places") != std::string::npos);
  status.perfPid = numberAfter(output, "perf pid ");
  status.ringSeconds = numberAfter(output, "keeps the most recent part, about the last ");
  return status;
}

} // namespace ovk::capture
