// Where a root process may look for the programs it runs.
//
// A program that root finds on PATH runs as root, so a folder on PATH that
// another user can write, or one named relative to wherever root happens to
// be working, hands that user root. As root only absolute folders owned by
// root and writable by nobody else are searched (the rule of sudo's secure
// path); a program named by its path must sit, writable by root alone, in
// such a folder. A normal user's lookup is unchanged. The rule itself is
// pure, so that it is tested from a table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ovk::process {

/// What the system says of one folder or file (stat, links followed).
struct PathFacts {
  bool isFolder = false;
  bool isFile = false;
  std::uint32_t owner = 0;
  /// st_mode's permission bits.
  std::uint32_t mode = 0;
};

/// Why root may not search the PATH entry `entry` (described by `facts`,
/// nothing when it does not exist), or empty when it may.
std::string untrustedSearchFolderReason(const std::string& entry,
                                        const std::optional<PathFacts>& facts);

/// `searchPath` (':'-separated) without the entries root may not search.
/// `factsOf` answers for one entry.
std::string
trustedSearchPath(const std::string& searchPath,
                  const std::function<std::optional<PathFacts>(const std::string&)>& factsOf);

/// Why root may not run the program file `file` from the folder `folder`
/// (each described by its facts), or empty when it may: both belong to root
/// and nobody else may write them.
std::string untrustedProgramReason(const std::optional<PathFacts>& file,
                                   const std::optional<PathFacts>& folder);

/// The search path of this process: PATH, or `fallback` without one; as
/// root (effective user 0) only its trusted entries, each reached from "/"
/// through folders and links only root may change (CheckedProgram.h).
/// POSIX only; blocks on a stat of each name on the way; any thread.
std::string programSearchPath(const char* fallback = "/usr/bin:/bin");

/// As root: why the program at `path` may not be run, or empty: the check
/// the start makes (CheckedProgram.h: every folder and link on the way, the
/// file, a script's interpreter). For anyone else always empty. POSIX only;
/// any thread.
std::string untrustedProgramPathReason(const std::string& path);

} // namespace ovk::process
