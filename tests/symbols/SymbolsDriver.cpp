// The collection in a process of its own, as the tools run it for the user
// the symbols are for, so that a test can run it with that user's rights or
// end the process under a running helper.
//
//   ovk_symbols_driver collect PERF FOLDER LIST [JITMAP...]
//     fills FOLDER from LIST (perf buildid-list's lines); prints the outcome's
//     text, or the error on stderr with exit status 1.
//   ovk_symbols_driver helper STDOUT STDERR MILLISECONDS PROGRAM [ARG...]
//     runs the helper and prints how it ended.
#include "symbols/BuildIds.h"
#include "symbols/HelperProgram.h"
#include "symbols/SymbolCache.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int collect(int argc, char** argv) {
  std::ifstream in(argv[4], std::ios::binary);
  std::ostringstream list;
  list << in.rdbuf();
  ovk::symbols::SymbolCacheRequest request;
  request.perf = argv[2];
  request.folder = argv[3];
  request.entries = ovk::symbols::parseBuildIdEntries(list.str());
  request.jitMaps.assign(argv + 5, argv + argc);
  const auto outcome = ovk::symbols::fillSymbolCache(request, std::chrono::steady_clock::now() +
                                                                  std::chrono::seconds(120));
  if (!outcome.ok) {
    std::fprintf(stderr, "%s\n", outcome.error.c_str());
    return 1;
  }
  std::fputs(ovk::symbols::outcomeText(outcome).c_str(), stdout);
  return 0;
}

int helper(int argc, char** argv) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[4]));
  const auto outcome = ovk::symbols::runHelper(std::vector<std::string>(argv + 5, argv + argc),
                                               argv[2], argv[3], deadline);
  std::printf("%s\n", outcome.describe().c_str());
  return outcome.succeeded() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "collect" && argc >= 5)
    return collect(argc, argv);
  if (command == "helper" && argc >= 6)
    return helper(argc, argv);
  std::fprintf(stderr, "usage: ovk_symbols_driver collect PERF FOLDER LIST [JITMAP...] | "
                       "helper STDOUT STDERR MILLISECONDS PROGRAM [ARG...]\n");
  return 2;
}
