// The bundle's symbols: the objects the recording's samples hit, collected
// after the stop as the user who asked, by build id, into `symbols/` beside
// the report, laid out as perf's build-id cache, so that
//   perf --buildid-dir symbols report -i Report.etl
// resolves them on a machine that does not have them.
//
// Only objects that appear in the folded stacks are collected. The user's
// rights decide what goes in: the collection runs in this process when it is
// that user's, and otherwise (root working for the user) in the recorder's
// -collect-symbols command started as the user.
#pragma once

#include "children/ChildProcess.h"
#include "fold/StackFold.h"
#include "symbols/BuildIds.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

inline constexpr const char* kSymbolsName = "symbols";

struct SymbolsRequest {
  std::string folder;
  std::string report;
  std::string perf = "perf";
  /// The recorder, whose -collect-symbols collects as `as`.
  std::string recorder;
  /// Who the collection runs as (UserSide::runAs()); null: this process.
  const RunAs* as = nullptr;
  /// Readable once the capture is cancelled; -1 for none.
  int cancelFd = -1;
};

struct SymbolsOutcome {
  bool made = false;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  /// The summary's lines: what the folder holds, how to use it, what is missing.
  std::vector<std::string> lines;
};

/// The objects (perf's names: paths, "[kernel.kallsyms]", JIT maps) that the
/// fold's stacks hold, each once, sorted.
std::vector<std::string> sampledObjects(const StackFold& fold);

/// The report's build ids (perf buildid-list, as `request.as`). Nothing,
/// with `error` set, when perf cannot list them. Blocks on perf (a minute at
/// most).
std::optional<std::vector<ovk::symbols::BuildIdEntry>> listBuildIds(const SymbolsRequest& request,
                                                                    std::string& error);

/// Collects the symbols of the objects `fold` holds (their build ids in
/// `listed`) into folder/symbols. A failure costs only the symbols: it is
/// said in the lines. Blocks on perf (two minutes at most); the capture's
/// main thread calls it.
SymbolsOutcome collectBundleSymbols(const StackFold& fold,
                                    const std::vector<ovk::symbols::BuildIdEntry>& listed,
                                    const SymbolsRequest& request);

} // namespace ovk::capture
