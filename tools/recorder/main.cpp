// ovk-recorder: the performance recorder a host on Linux places beside itself
// as "wpr.exe". It speaks the recorder's command lines and records with Linux
// perf.
#include "actions/RecorderCommands.h"
#include "cli/RecorderExitCodes.h"
#include "cli/RecorderGrammar.h"
#include "recording/RecordingWarden.h"
#include "recording/Workspace.h"
#include "report/SymbolCollection.h"

#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace {

template <typename... Handlers> struct Dispatch : Handlers... { using Handlers::operator()...; };
template <typename... Handlers> Dispatch(Handlers...) -> Dispatch<Handlers...>;

} // namespace

int main(int argc, char** argv) {
  using namespace ovk::recorder;
  // Before anything else can happen to the file it was started from.
  holdOwnProgram();
  // Nobody may read what the recorder makes but its user; output to a closed
  // pipe is an error to ignore, not a reason to die half-way.
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);

  const auto parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ovk-recorder: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  const int code = std::visit(
      Dispatch{
          [](const StartRequest& start) {
            const int result = runStart(start);
            keepLastWords(result != kExitOk);
            return result;
          },
          [](const StopRequest& stop) {
            const int result = runStop(stop);
            keepLastWords(result != kExitOk);
            return result;
          },
          [](const SnapshotRequest& snapshot) { return runSnapshot(snapshot); },
          [](const CancelRequest&) { return runCancel(); },
          [](const StatusRequest&) { return runStatus(); },
          [](const WardenRequest& warden) { return runWarden(warden); },
          [](const CollectSymbolsRequest& collect) { return runCollectSymbols(collect); },
          [](const HelpRequest&) {
            std::fputs(usageText().c_str(), stdout);
            return static_cast<int>(kExitOk);
          },
      },
      parsed.request);
  std::fflush(stdout);
  return code;
}
