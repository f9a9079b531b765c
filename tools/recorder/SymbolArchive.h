// perf's build-id archive: what another machine needs to symbolise a trace.
//
// The same archive perf archive makes (the recording's entries of its
// build-id cache, as a bzip2 tar to unpack into ~/.debug), made here with
// helpers that die with the recorder, with paths passed as arguments rather
// than through a shell, and compressed in parallel where lbzip2 is there.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ovk::recorder {

struct BuildIdEntry {
  std::string id;
  std::string path; ///< the object's path, or perf's name ("[kernel.kallsyms]")
};

/// The entries of `perf buildid-list` output ("<hex id> <path>" lines).
std::vector<BuildIdEntry> parseBuildIdEntries(std::string_view text);
/// Their build ids alone.
std::vector<std::string> parseBuildIdList(std::string_view text);

enum class ArchiveOutcome { Made, NothingToArchive, Failed };

struct ArchiveRequest {
  std::string perf;         ///< perf's path
  std::string data;         ///< the recording's perf.data
  std::string buildIdCache; ///< the recording's build-id cache, filled here
  std::string output;       ///< the archive to write
  std::string workFolder;   ///< for the helpers' lists and logs
};

ArchiveOutcome makeSymbolArchive(const ArchiveRequest& request,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::string& error);

} // namespace ovk::recorder
