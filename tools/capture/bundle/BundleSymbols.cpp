/*
 * Narrows the recording's build ids to the objects that occur in the fold, then fills the symbols
 * folder from them. With no other user to run as, the cache is filled in this process. Otherwise a
 * child process gets the object list on its standard input and prints its outcome, which is parsed
 * back into the same structure, so the summary lines are built in one place. Memory files carry
 * the child's input, output and errors, and a deadline and a cancel descriptor bound the wait for
 * it.
 */
#include "bundle/BundleSymbols.h"

#include "symbols/BuildIds.h"
#include "symbols/SymbolCache.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"
#include "process/RunOutcome.h"
#include "process/Spawn.h"
#include "text/Printable.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kListLimit = std::chrono::seconds(60);
constexpr auto kCollectLimit = std::chrono::seconds(120);
// The summary names this many objects that were left out, then counts the rest.
constexpr std::size_t kLeftOutShown = 8;

// The text is written and the offset moved back to the start, because a child that inherits the
// descriptor shares its offset and would otherwise read from the end. An empty result means the
// file could not be made or filled.
ovk::io::UniqueFd memoryFile(const std::string& text) {
  ovk::io::UniqueFd fd(::memfd_create("ovk-capture-symbols", MFD_CLOEXEC));
  if (fd && !ovk::io::writeAll(fd.get(), text))
    fd.reset();
  if (fd)
    ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// What the child wrote to `fd`, from its start, into `text`: false with
// errno (EFBIG when it is longer than `limit`), the part read kept.
bool readMemoryFile(int fd, std::size_t limit, std::string& text) {
  ::lseek(fd, 0, SEEK_SET);
  return ovk::io::readAll(fd, text, limit);
}

// Text without a newline is taken whole, since find then gives npos. The cut to 300 comes after
// printable, so it limits the length of what is shown, not of the raw input.
std::string firstLine(const std::string& text) {
  return ovk::text::printable(text.substr(0, text.find('\n'))).substr(0, 300);
}

// The recorder's -collect-symbols as the user, the list on its standard
// input. The outcome it prints, or nothing with `error` set.
std::optional<ovk::symbols::SymbolCacheOutcome> collectAsUser(const SymbolsRequest& request,
                                                              const std::string& list,
                                                              const std::string& folder,
                                                              std::string& error) {
  // Files rather than pipes: the child can write without waiting for a reader, so the parent only
  // has to wait for its end and read the results afterwards.
  ovk::io::UniqueFd input = memoryFile(list);
  ovk::io::UniqueFd output = memoryFile({});
  ovk::io::UniqueFd errors = memoryFile({});
  ovk::process::SpawnOptions options;
  options.program = request.recorder;
  options.argv = {request.recorder, "-collect-symbols", folder};
  options.environment = request.as->environment;
  options.workingDirectory = request.as->workingDirectory;
  options.credential = request.as->credential;
  options.input = ovk::process::StreamTarget::descriptor(input.get());
  options.output = ovk::process::StreamTarget::descriptor(output.get());
  options.errorOutput = ovk::process::StreamTarget::descriptor(errors.get());
  options.allSignalsToDefault = true;
  // Asks for the child to be killed if its parent dies first, so that no collection is left
  // running alone.
  options.parentDeathSignal = SIGKILL;
  ovk::process::SpawnedProcess child;
  int failure = !input || !output || !errors ? errno : 0;
  if (failure == 0)
    failure = ovk::process::spawn(options, child);
  // The parent has no more use for the list. The output and errors stay open, as they are read
  // once the child has ended.
  input.reset();
  if (failure != 0) {
    error = std::string("cannot start the collection: ") + std::strerror(failure);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kCollectLimit;
  bool ended = false;
  bool cancelled = false;
  // Waits for the child's end, a cancel or the deadline, whichever is first. The poll entries are
  // built anew each round, so after an interrupted poll both flags stay false and the loop waits
  // again for the time that is left.
  while (!ended && !cancelled && Clock::now() < deadline) {
    pollfd waits[2] = {{static_cast<int>(child.handle.native()), POLLIN, 0},
                       {request.cancelFd, POLLIN, 0}};
    // Kept at 1 ms or more below: a remainder under a millisecond is cut to 0, and a deadline
    // passed since the loop's test gives a negative number, which poll would take as no time limit
    // at all.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(waits, request.cancelFd >= 0 ? 2 : 1, static_cast<int>(std::max<long>(left, 1))) <
            0 &&
        errno != EINTR)
      break;
    // If the child has ended and the cancel arrives in the same round, the end counts: the child
    // is not killed and its result is used.
    ended = (waits[0].revents & POLLIN) != 0;
    cancelled = request.cancelFd >= 0 && (waits[1].revents & POLLIN) != 0;
  }
  // A child that is still running must be killed before the reap, which would otherwise wait for
  // it past the deadline. The reap in turn comes before the reads, so the files no longer change
  // while they are read.
  if (!ended)
    child.handle.kill();
  const int status = child.handle.reap();
  std::string said, complaint;
  const bool saidWhole = readMemoryFile(output.get(), 1 << 20, said);
  // errno has to be looked at here, before the next read can change it.
  const bool saidTooMuch = !saidWhole && errno == EFBIG;
  readMemoryFile(errors.get(), 4096, complaint);
  // Tested before the exit status, because a child killed above would otherwise be reported as a
  // failed collection instead of a cancelled or late one.
  if (!ended) {
    error = cancelled ? "cancelled" : "the collection did not finish in time";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = complaint.empty()
                ? "the collection failed (" + process::describeWaitStatus(status) + ")"
                : firstLine(complaint);
    return std::nullopt;
  }
  // A report cut at the limit of 1 MiB is refused rather than parsed, since its missing end could
  // not be told from a complete one.
  if (saidTooMuch) {
    error = "the symbol collection's report is too long";
    return std::nullopt;
  }
  return ovk::symbols::parseOutcomeText(said, error);
}

// For example, 1572864 bytes give "1.5 MiB" and 300000 bytes give "293 KiB".
std::string sizeText(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  else
    std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
  return text;
}

} // namespace

// Goes through the fold's table of frames instead of its stacks, so each distinct frame is looked
// at once. Frames with no known object are passed over, and the set removes repeats and sorts the
// names.
std::vector<std::string> sampledObjects(const StackFold& fold) {
  std::set<std::string> objects;
  for (std::size_t id = 0; id < fold.frameCount(); ++id) {
    const auto& file = fold.frame(static_cast<std::uint32_t>(id)).file;
    if (!file.empty() && file != "[unknown]")
      objects.insert(file);
  }
  return {objects.begin(), objects.end()};
}

std::optional<std::vector<ovk::symbols::BuildIdEntry>> listBuildIds(const SymbolsRequest& request,
                                                                    std::string& error) {
  // The build ids the recording's mmap records carry, read as the user.
  const CapturedRun listed = runCaptured({request.perf, "buildid-list", "-i", request.report},
                                         request.cancelFd, kListLimit, request.as);
  // A non-zero exit code fails the whole listing, so a partly printed list is not used. An empty
  // list from a successful run is a valid result, different from nothing.
  if (listed.exitCode != 0) {
    error = "perf buildid-list could not read the report" +
            (listed.errorOutput.empty() ? std::string() : ": " + firstLine(listed.errorOutput));
    return std::nullopt;
  }
  return ovk::symbols::parseBuildIdEntries(listed.output);
}

SymbolsOutcome collectBundleSymbols(const StackFold& fold,
                                    const std::vector<ovk::symbols::BuildIdEntry>& listed,
                                    const SymbolsRequest& request) {
  SymbolsOutcome outcome;
  const auto objects = sampledObjects(fold);
  const std::set<std::string> sampled(objects.begin(), objects.end());
  std::vector<ovk::symbols::BuildIdEntry> entries;
  for (const auto& entry : listed)
    if (sampled.count(entry.path) != 0)
      entries.push_back(entry);
  // The text form for the child: the build-id entries first, then one "jit" line per JIT map. JIT
  // maps are chosen by name from the sampled objects, so they need no entry in the build-id list.
  // The collection in this process takes the two vectors instead.
  std::string list = ovk::symbols::buildIdListText(entries);
  std::vector<std::string> jitMaps;
  for (const auto& object : objects)
    if (ovk::symbols::isJitMapName(object)) {
      jitMaps.push_back(object);
      list += "jit " + object + "\n";
    }

  const std::string folder = request.folder + "/" + kSymbolsName;
  std::optional<ovk::symbols::SymbolCacheOutcome> collected;
  std::string error;
  if (request.as == nullptr) {
    auto filled = ovk::symbols::fillSymbolCache({request.perf, entries, jitMaps, folder},
                                                Clock::now() + kCollectLimit);
    if (filled.ok)
      collected = std::move(filled);
    else
      error = filled.error;
  } else {
    collected = collectAsUser(request, list, folder, error);
  }
  // The outcome keeps made as false here, with the reason as its only line.
  if (!collected) {
    outcome.lines.push_back("No symbols: " + error);
    return outcome;
  }
  outcome.made = true;
  outcome.objects = collected->objects;
  outcome.bytes = collected->bytes;
  std::string line =
      std::string("Symbols: ") + kSymbolsName + "/ (" + std::to_string(collected->objects) +
      " of the " + std::to_string(entries.size()) + " objects with samples and a build id, " +
      sizeText(collected->bytes) + (collected->kernel ? ", the kernel's symbols among them" : "") +
      (collected->jitMaps > 0 ? ", " + std::to_string(collected->jitMaps) + " JIT maps in " +
                                    kSymbolsName + "/" + ovk::symbols::kJitFolder
                              : "") +
      "); elsewhere: perf --buildid-dir " + kSymbolsName + " report -i Report.etl";
  outcome.lines.push_back(line);
  const auto& left = collected->leftOut;
  for (std::size_t i = 0; i < left.size() && i < kLeftOutShown; ++i)
    // Read back from the user's process already shown so; collected here,
    // the paths are the recording's, any user's programs among them.
    outcome.lines.push_back("  left out: " + ovk::text::printable(left[i]));
  // With 11 names in the list and 5 more only counted by the collection, 8 are named and the last
  // line says 3 + 5 = 8 more.
  const std::uint64_t more =
      (left.size() > kLeftOutShown ? left.size() - kLeftOutShown : 0) + collected->moreLeftOut;
  if (more > 0)
    outcome.lines.push_back("  left out: " + std::to_string(more) + " more");
  return outcome;
}

} // namespace ovk::capture
