// The internal -collect-symbols command: the symbol collection, run as the
// user the symbols are for (never as root), with the objects' build-id list
// on standard input ("ID PATH" lines as perf buildid-list prints them, and
// "jit /tmp/perf-PID.map" lines for JIT maps).
//
// Into a new folder it lays the objects out as perf's build-id cache and
// prints what it collected (SymbolCache.h's outcome text); with -archive it
// writes a bzip2 tar of such a cache to standard output instead, made in a
// private folder of its own that it removes again.
#pragma once

#include "cli/RecorderGrammar.h"

namespace ovk::recorder {

/// Runs the command; its exit code. Blocks on perf and tar.
int runCollectSymbols(const CollectSymbolsRequest& request);

} // namespace ovk::recorder
