// What the bundle gets from the report's one fold beside the page and the
// folded stacks: the symbols for another machine (BundleSymbols.h) and the
// pprof profile (PprofProfile.h). Both take the report's build ids from one
// perf buildid-list run as the user who asked.
#pragma once

#include "bundle/BundleSymbols.h"
#include "fold/StackFold.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace ovk::capture {

struct BundleRequest {
  /// Where and as whom (BundleSymbols.h).
  SymbolsRequest symbols;
  /// --no-symbols leaves the symbols out.
  bool collectSymbols = true;
  std::time_t started = 0;
  std::time_t stopped = 0;
  /// Makes the new file `name` in the folder with `text` (StacksRequest::write).
  std::function<bool(const std::string& name, const std::string& text)> write;
};

struct BundleOutcome {
  /// The files written into the folder, by name (symbols/ not among them).
  std::vector<std::string> written;
  /// The summary's lines.
  std::vector<std::string> lines;
};

/// Writes the profile and collects the symbols. A failure costs only what it
/// concerns, and is said in the lines. Blocks on perf; the capture's main
/// thread calls it.
BundleOutcome writeBundleFromFold(const StackFold& fold, const BundleRequest& request);

} // namespace ovk::capture
