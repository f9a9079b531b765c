/*
 * Collects symbols as the user they are for, which is the child's side of archiveAsOwner in
 * SymbolArchive.cpp. The build-id list comes in on standard input and fills a symbol cache. The
 * cache either stays in the folder the request names, with a text outcome on standard output, or
 * is packed and sent there as a tar. Standard output carries the result alone, so messages go to
 * standard error and the exit code tells success.
 */
#include "report/SymbolCollection.h"

#include "cli/RecorderExitCodes.h"
#include "perf/PerfProcess.h"
#include "report/SymbolArchive.h"

#include "io/DescriptorIo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace ovk::recorder {
namespace {

// One limit for the collection and tar together, not for each.
constexpr auto kCollectLimit = std::chrono::minutes(30);
// A list longer than this is no recording's.
constexpr std::size_t kListLimit = 16 << 20;

// False when the file cannot be opened or a write fails; a failed write ends the loop before the
// next read.
bool copyToOutput(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr)
    return false;
  char buffer[65536];
  bool good = true;
  for (std::size_t got; good && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    good = io::writeAll(1, buffer, got);
  std::fclose(in);
  return good;
}

} // namespace

int runCollectSymbols(const CollectSymbolsRequest& request) {
  // Run as root it would collect what root may read for someone else.
  if (::geteuid() == 0) {
    std::fputs("ovk-recorder: -collect-symbols runs only as the user the symbols are for\n",
               stderr);
    return kExitUsage;
  }
  std::string input;
  if (!io::readAll(0, input, kListLimit)) {
    std::fputs("ovk-recorder: the build-id list could not be read\n", stderr);
    return kExitFailed;
  }
  ovk::symbols::SymbolCacheRequest cache;
  cache.perf = findPerf().value_or("perf");
  cache.entries = parseBuildIdEntries(input);
  for (std::size_t at = 0; at < input.size();) {
    // A last line without a newline ends at the input's size. For "jit abc" that is 7, the line
    // gives "abc", and at becomes 8, which ends the loop.
    const auto end = std::min(input.find('\n', at), input.size());
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    if (line.rfind("jit ", 0) == 0)
      cache.jitMaps.push_back(line.substr(4));
  }
  const auto deadline = std::chrono::steady_clock::now() + kCollectLimit;
  if (!request.archive) {
    cache.folder = request.folder;
    const auto outcome = ovk::symbols::fillSymbolCache(cache, deadline);
    if (!outcome.ok) {
      std::fprintf(stderr, "ovk-recorder: %s\n", outcome.error.c_str());
      return kExitFailed;
    }
    return io::writeAll(1, ovk::symbols::outcomeText(outcome)) ? kExitOk : kExitFailed;
  }
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over for /tmp. mkdtemp writes the chosen name over the X's in this
  // string, so work is the real path afterwards.
  std::string work =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/ovk-symbols-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) {
    std::fprintf(stderr, "ovk-recorder: cannot make a folder for the symbols: %s\n",
                 std::strerror(errno));
    return kExitFailed;
  }
  // The cache has its own subfolder, so the tar and its log, written beside it, do not end up in
  // the archive.
  cache.folder = work + "/cache";
  const auto outcome = ovk::symbols::fillSymbolCache(cache, deadline);
  std::string error = outcome.error;
  bool good = outcome.ok;
  // Nothing collected gives an empty output: no archive.
  if (good && outcome.objects > 0)
    good = archiveFolder(cache.folder, work + "/symbols.tar.bz2", work + "/tar.log", deadline,
                         error) &&
           copyToOutput(work + "/symbols.tar.bz2");
  std::error_code ignored;
  // Runs on success and failure alike, before the exit code is chosen; a failed removal neither
  // throws nor changes the result.
  std::filesystem::remove_all(work, ignored);
  if (!good) {
    std::fprintf(stderr, "ovk-recorder: %s\n",
                 error.empty() ? "the archive could not be written" : error.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

} // namespace ovk::recorder
