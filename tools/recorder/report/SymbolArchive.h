// perf's build-id archive: what another machine needs to symbolise a trace.
//
// The same archive perf archive makes (the recording's entries of its
// build-id cache, as a bzip2 tar to unpack into ~/.debug), made here with
// helpers that die with the recorder, with paths passed as arguments rather
// than through a shell, and compressed in parallel where lbzip2 is there.
//
// The archive goes to the report folder's owner, so it is collected with
// that owner's rights: when the recorder runs as root for another user, its
// own program runs the collection as that user (-collect-symbols -archive),
// and the archive holds only what the owner may read, with kernel addresses
// only where the owner's /proc/kallsyms shows them.
#pragma once

#include "symbols/BuildIds.h"
#include "symbols/SymbolCache.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ovk::recorder {

using ovk::symbols::BuildIdEntry;
using ovk::symbols::parseBuildIdEntries;

enum class ArchiveOutcome { Made, NothingToArchive, Failed };

struct ArchiveRequest {
  std::string perf;       ///< perf's path
  std::string data;       ///< the recording's perf.data
  std::string folder;     ///< the build-id cache to make and fill (as this process)
  std::string output;     ///< the archive to write
  std::string workFolder; ///< for the helpers' lists and logs
  /// The report folder's owner, when it is not this process's user.
  std::optional<uid_t> owner;
};

/// Lists the recording's build ids (as this process, which can read the
/// data), then collects them and writes the archive, as `owner` when set.
/// Blocks on the helpers until `deadline`.
ArchiveOutcome makeSymbolArchive(const ArchiveRequest& request,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::string& error);

/// Writes a bzip2 tar of everything in `folder` to `output`. Blocks on tar.
bool archiveFolder(const std::string& folder, const std::string& output, const std::string& logPath,
                   std::chrono::steady_clock::time_point deadline, std::string& error);

} // namespace ovk::recorder
