/*
 * Reads perf's build-id listing into pairs of id and path, passing over rows that do not fit, and
 * writes such pairs out again in the same form.
 */
#include "symbols/BuildIds.h"

#include <algorithm>

namespace ovk::symbols {
namespace {

bool isHex(std::string_view text) {
  if (text.empty())
    return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

} // namespace

std::vector<BuildIdEntry> parseBuildIdEntries(std::string_view text) {
  std::vector<BuildIdEntry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    // A last row without a line break gives npos, which min turns into the text's size; `at` then
    // lands past the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view row = text.substr(at, end - at);
    at = end + 1;
    // Indented lines are perf's remarks, not entries.
    const std::size_t space = row.find(' ');
    if (row.empty() || row[0] == ' ' || space == std::string_view::npos)
      continue;
    const std::string_view id = row.substr(0, space);
    // A build id is at most 20 bytes (a SHA-1); perf pads none.
    if (isHex(id) && id.size() >= 3 && id.size() <= 40 && space + 1 < row.size())
      entries.push_back({std::string(id), std::string(row.substr(space + 1))});
  }
  return entries;
}

std::string buildIdListText(const std::vector<BuildIdEntry>& entries) {
  std::string text;
  // A path with a line break would read back as two rows, so its entry is left out.
  for (const auto& entry : entries)
    if (entry.path.find('\n') == std::string::npos)
      text += entry.id + " " + entry.path + "\n";
  return text;
}

} // namespace ovk::symbols
