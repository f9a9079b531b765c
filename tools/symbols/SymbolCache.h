// The objects a recording hit, laid out as perf's build-id cache, so that
// `perf --buildid-dir FOLDER report` symbolises the recording on a machine
// that does not have them: each object's files (elf, debug) in
// .build-id/xx/yyyy/ by its build id, the kernel's symbols in
// [kernel.kallsyms]/ID/kallsyms, and no links, so that a ZIP keeps it whole.
//
// Everything is read with the rights of the calling process: the capture and
// the recorder call this only as the user the result is for (the report
// folder's owner), never as root for somebody else, so the folder holds
// nothing that user could not read, and the kernel's symbols only with the
// addresses that user's /proc/kallsyms shows. Files go through perf
// buildid-cache, which takes an object by its current build id: an object
// rebuilt since, or one a process saw in another mount namespace, has
// another id (or none) at the path the recording names, and is left out.
#pragma once

#include "symbols/BuildIds.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovk::symbols {

/// perf's name for the kernel in its lists.
inline constexpr const char* kKernelName = "[kernel.kallsyms]";
/// Where in the folder the JIT maps go (no path perf caches starts so).
inline constexpr const char* kJitFolder = ".jit";

/// A JIT's symbol map as perf names it (/tmp/perf-PID.map); perf reads such
/// a map only from /tmp, on the machine that reads the report.
bool isJitMapName(std::string_view path);

struct SymbolCacheRequest {
  std::string perf;
  /// The objects to collect.
  std::vector<BuildIdEntry> entries;
  /// JIT maps the samples hit, by perf's names (/tmp/perf-PID.map).
  std::vector<std::string> jitMaps;
  /// The folder to make and fill; it must not exist yet.
  std::string folder;
};

struct SymbolCacheOutcome {
  bool ok = false;
  /// Why nothing could be collected.
  std::string error;
  /// Entries collected, the kernel's symbols among them (paths with one
  /// build id, a copy or a hard link of one object, share its files).
  std::uint64_t objects = 0;
  /// The folder's files, added up.
  std::uint64_t bytes = 0;
  bool kernel = false;
  std::uint64_t jitMaps = 0;
  /// "PATH: why" for each object that could not be collected.
  std::vector<std::string> leftOut;
  /// Left out besides those named in `leftOut`: the text below names only
  /// as many as its reader takes.
  std::uint64_t moreLeftOut = 0;
};

/// Makes `request.folder` and fills it: the objects through perf
/// buildid-cache, each one's separate debug file from /usr/lib/debug/.build-id
/// where the machine has it, a copy of /proc/kallsyms when it shows this user
/// any address, and the JIT maps this user may read (in kJitFolder). Blocks on perf until
/// `deadline`; any thread may call it.
SymbolCacheOutcome fillSymbolCache(const SymbolCacheRequest& request,
                                   std::chrono::steady_clock::time_point deadline);

/// The outcome as lines of text ("objects N", "bytes N", "kernel yes|no",
/// "jit N", "left PATH: why", "more N"), for a process that collected as
/// another user. It stays within what parseOutcomeText takes: the left-out
/// paths past that (or with a line break in them) are counted in "more N".
std::string outcomeText(const SymbolCacheOutcome& outcome);
/// Those lines read back, strictly: nothing, with `error` set, for anything
/// else (the text comes from another user's process).
std::optional<SymbolCacheOutcome> parseOutcomeText(std::string_view text, std::string& error);

} // namespace ovk::symbols
