/*
 * Runs the build-id listing first, because both the pprof profile and the symbol collection use
 * its result. Without a listing the profile is still written, with no build ids, and the symbols
 * are skipped. Each step adds its own summary lines.
 */
#include "bundle/BundleFromFold.h"

#include "bundle/PprofProfile.h"

namespace ovk::capture {

BundleOutcome writeBundleFromFold(const StackFold& fold, const BundleRequest& request) {
  BundleOutcome outcome;
  std::string error;
  const auto listed = listBuildIds(request.symbols, error);
  if (!listed)
    outcome.lines.push_back("Build ids unknown: " + error);

  PprofOptions options;
  options.startUnixNs = static_cast<std::int64_t>(request.started) * 1000000000;
  // A stop time that is unset or not after the start leaves the duration at 0 instead of a
  // negative number.
  if (request.stopped > request.started)
    options.durationNs = static_cast<std::int64_t>(request.stopped - request.started) * 1000000000;
  if (listed)
    options.buildIds = *listed;
  const std::string profile = pprofFile(fold, options);
  // pprofFile returns an empty string when it fails, so nothing is written then.
  if (!profile.empty() && request.write(kPprofName, profile)) {
    outcome.written.push_back(kPprofName);
    outcome.lines.push_back(std::string("pprof: ") + kPprofName + " (go tool pprof -top " +
                            kPprofName + ")");
  } else {
    outcome.lines.push_back(std::string("No pprof profile: cannot write ") + kPprofName);
  }

  if (!request.collectSymbols)
    outcome.lines.push_back("Symbols: not collected (--no-symbols)");
  else if (listed)
    for (auto& line : collectBundleSymbols(fold, *listed, request.symbols).lines)
      outcome.lines.push_back(std::move(line));
  return outcome;
}

} // namespace ovk::capture
