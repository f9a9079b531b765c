// The build ids a recording names: `perf buildid-list` output read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovk::symbols {

struct BuildIdEntry {
  std::string id;
  std::string path; ///< the object's path, or perf's name ("[kernel.kallsyms]")
};

/// The entries of `perf buildid-list` output ("<hex id> <path>" lines).
/// Lines of another shape (perf's remarks) are left out.
std::vector<BuildIdEntry> parseBuildIdEntries(std::string_view text);
/// The entries again as `perf buildid-list` prints them, one a line.
std::string buildIdListText(const std::vector<BuildIdEntry>& entries);

} // namespace ovk::symbols
