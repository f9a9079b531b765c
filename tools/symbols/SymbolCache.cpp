#include "symbols/SymbolCache.h"

#include "symbols/HelperProgram.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"
#include "process/ProgramLookup.h"
#include "text/Printable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::symbols {
namespace {

namespace fs = std::filesystem;

// A JIT map or a debug file larger than this is not one (a device, a runaway
// writer): it is left out rather than copied.
constexpr off_t kCopyLimit = off_t(1) << 30;
// What the child's outcome text may hold, lines and bytes.
constexpr std::size_t kOutcomeLimit = 1 << 20;
constexpr std::size_t kLeftOutLimit = 10000;
// Room kept for the "more N" line.
constexpr std::size_t kMoreLineRoom = 32;

bool isDigits(std::string_view text) {
  if (text.empty() || text.size() > 19)
    return false;
  for (const char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The whole of an open regular file, up to the limit; nothing past it.
std::optional<std::string> readRegularFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kCopyLimit)
    return std::nullopt;
  std::string text;
  if (!ovk::io::readAll(fd, text, static_cast<std::size_t>(kCopyLimit)))
    return std::nullopt;
  return text;
}

// Opens `path` for this process's user; a link at the last step is followed
// only when `followLink` (the debug folder's entries are links by design).
std::optional<std::string> readFileAsUser(const std::string& path, bool followLink) {
  const ovk::io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                                      (followLink ? 0 : O_NOFOLLOW)));
  if (!fd)
    return std::nullopt;
  return readRegularFile(fd.get());
}

bool writeNewFile(const std::string& path, const std::string& text) {
  ovk::io::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    return false;
  const bool written = ovk::io::writeAll(fd.get(), text);
  return fd.close() && written;
}

// /proc/kallsyms shows a user without the right to see kernel addresses the
// names with zeros: then it is no use to anyone.
bool showsAddresses(const std::string& kallsyms) {
  std::size_t at = 0;
  while (at < kallsyms.size()) {
    const auto end = kallsyms.find('\n', at);
    const std::string_view line(kallsyms.data() + at,
                                (end == std::string::npos ? kallsyms.size() : end) - at);
    const auto space = line.find(' ');
    if (space != std::string_view::npos &&
        line.substr(0, space).find_first_not_of('0') != std::string_view::npos)
      return true;
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return false;
}

std::string linkName(const std::string& id) {
  return ".build-id/" + id.substr(0, 2) + "/" + id.substr(2);
}

// The kernel's symbols where perf looks for them by the kernel's build id:
// [kernel.kallsyms]/ID/kallsyms.
bool addKernel(const std::string& folder, const std::string& id, std::string& why) {
  const auto kallsyms = readFileAsUser("/proc/kallsyms", false);
  if (!kallsyms) {
    why = "/proc/kallsyms cannot be read";
    return false;
  }
  if (!showsAddresses(*kallsyms)) {
    why = "this user's /proc/kallsyms shows no kernel addresses";
    return false;
  }
  const std::string entry = std::string(kKernelName) + "/" + id;
  ::mkdir((folder + "/" + kKernelName).c_str(), 0755);
  ::mkdir((folder + "/" + entry).c_str(), 0755);
  if (!writeNewFile(folder + "/" + entry + "/kallsyms", *kallsyms)) {
    why = std::string("cannot write its copy: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// perf's cache reaches an object's files through a link, .build-id/xx/yyyy,
// to a folder under the object's path; perf reads them as well from a
// folder of that name. Links do not survive a ZIP (unzip refuses ones that
// climb out), so the folder takes the link's place.
bool replaceLinkByFolder(const std::string& folder, const std::string& id,
                         const std::string& entryPath) {
  const std::string link = folder + "/" + linkName(id);
  return ::unlink(link.c_str()) == 0 && ::rename(entryPath.c_str(), link.c_str()) == 0;
}

// What perf made under the objects' own path names and no .build-id link
// leads to: an object under a second path with the same build id (a copy or
// a hard link that ran too) gets an entry folder of its own there, a second
// copy of files the cache holds already. Only perf's layout stays.
void removeOutsideLayout(const std::string& folder) {
  std::vector<fs::path> outside;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name != ".build-id" && name != kKernelName)
      outside.push_back(it->path());
  }
  for (const auto& path : outside)
    fs::remove_all(path, ec);
}

// The entry's folder in the cache, where its .build-id link leads; empty when
// perf made none (or it leads outside).
std::string entryFolder(const std::string& folder, const std::string& id) {
  const std::string cache = realPath(folder);
  const std::string target = realPath(folder + "/" + linkName(id));
  if (cache.empty() || target.size() <= cache.size() + 1 ||
      target.compare(0, cache.size() + 1, cache + "/") != 0)
    return {};
  return target;
}

// Debian's separate debug files are found by build id; perf reads one as
// the entry's "debug" file.
void addDebugFile(const std::string& entry, const std::string& id) {
  const std::string debug = entry + "/debug";
  struct stat info {};
  if (::lstat(debug.c_str(), &info) == 0)
    return;
  const auto text = readFileAsUser("/usr/lib/debug/" + linkName(id) + ".debug", true);
  if (text)
    writeNewFile(debug, *text);
}

// Each id perf took, moved to where its .build-id link was: nothing when it
// is in place, or why it could not be moved. An id is placed once, by
// whichever of its paths perf took; every entry with that id is then in the
// cache, whatever became of its own path.
std::map<std::string, std::string> placeEntries(const std::string& folder,
                                                const std::vector<BuildIdEntry>& entries) {
  std::map<std::string, std::string> placed;
  for (const auto& entry : entries) {
    if (entry.path == kKernelName || placed.count(entry.id) != 0)
      continue;
    const std::string entryPath = entryFolder(folder, entry.id);
    if (entryPath.empty())
      continue;
    addDebugFile(entryPath, entry.id);
    placed[entry.id] = replaceLinkByFolder(folder, entry.id, entryPath) ? "" : std::strerror(errno);
  }
  removeOutsideLayout(folder);
  return placed;
}

std::string whyLeftOut(const std::string& path) {
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return "deleted before the stop";
  if (path.empty() || path[0] != '/')
    return "perf keeps no file of it";
  if (path.find(',') != std::string::npos)
    return "its name holds a comma, which perf's list of files cannot take";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT   ? "no longer there"
           : errno == EACCES ? "not readable by this user"
                             : std::string("cannot be looked at: ") + std::strerror(errno);
  if (::access(path.c_str(), R_OK) != 0)
    return "not readable by this user";
  return "not the file that ran (changed since, or seen in another mount namespace)";
}

std::uint64_t folderBytes(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(status))
      bytes += it->file_size(ec);
  }
  return bytes;
}

} // namespace

bool isJitMapName(std::string_view path) {
  static constexpr std::string_view kPrefix = "/tmp/perf-";
  static constexpr std::string_view kSuffix = ".map";
  return path.size() > kPrefix.size() + kSuffix.size() &&
         path.substr(0, kPrefix.size()) == kPrefix &&
         path.substr(path.size() - kSuffix.size()) == kSuffix &&
         isDigits(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
}

SymbolCacheOutcome fillSymbolCache(const SymbolCacheRequest& request,
                                   std::chrono::steady_clock::time_point deadline) {
  SymbolCacheOutcome outcome;
  const std::string& folder = request.folder;
  if (::mkdir(folder.c_str(), 0755) != 0) {
    outcome.error = "cannot make " + folder + ": " + std::strerror(errno);
    return outcome;
  }
  // perf takes one comma-separated list, and adds nothing at all when a
  // name is in it twice (a file replaced while it was recorded has two ids).
  std::string files;
  std::set<std::string> listed;
  for (const auto& entry : request.entries) {
    if (entry.path == kKernelName || entry.path.empty() || entry.path[0] != '/' ||
        entry.path.find(',') != std::string::npos || !listed.insert(entry.path).second)
      continue;
    files += (files.empty() ? "" : ",") + entry.path;
  }
  if (!files.empty()) {
    // perf says which files it could not add and goes on with the rest; the
    // links it made tell what it took.
    const std::string perf =
        request.perf.find('/') != std::string::npos
            ? request.perf
            : ovk::process::findProgramOnPath(request.perf).value_or(request.perf);
    const auto added = runHelper({perf, "--buildid-dir", folder, "buildid-cache", "-a", files},
                                 "/dev/null", "/dev/null", deadline);
    if (!added.error.empty()) {
      outcome.error = "perf buildid-cache failed: " + added.error;
      return outcome;
    }
  }
  const auto placed = placeEntries(folder, request.entries);
  std::set<std::pair<std::string, std::string>> counted;
  for (const auto& entry : request.entries) {
    if (!counted.insert({entry.id, entry.path}).second)
      continue;
    if (entry.path == kKernelName) {
      std::string why;
      if (addKernel(folder, entry.id, why)) {
        outcome.kernel = true;
        ++outcome.objects;
      } else {
        outcome.leftOut.push_back(std::string(kKernelName) + ": " + why);
      }
      continue;
    }
    const auto at = placed.find(entry.id);
    if (at != placed.end() && at->second.empty())
      ++outcome.objects;
    else
      outcome.leftOut.push_back(entry.path + ": " +
                                (at != placed.end()
                                     ? "cannot move its entry in place: " + at->second
                                     : whyLeftOut(entry.path)));
  }
  for (const auto& map : request.jitMaps) {
    if (!isJitMapName(map))
      continue;
    // Written by the JIT's own process; copied only when this user may read it.
    const auto text = readFileAsUser(map, false);
    if (!text) {
      outcome.leftOut.push_back(
          map + ": " + (errno == ENOENT ? "no longer there" : "not readable by this user"));
      continue;
    }
    ::mkdir((folder + "/" + kJitFolder).c_str(), 0755);
    if (writeNewFile(folder + "/" + kJitFolder + map.substr(map.rfind('/')), *text))
      ++outcome.jitMaps;
  }
  outcome.bytes = folderBytes(folder);
  outcome.ok = true;
  return outcome;
}

std::string outcomeText(const SymbolCacheOutcome& outcome) {
  std::string text = "objects " + std::to_string(outcome.objects) + "\n";
  text += "bytes " + std::to_string(outcome.bytes) + "\n";
  text += std::string("kernel ") + (outcome.kernel ? "yes" : "no") + "\n";
  text += "jit " + std::to_string(outcome.jitMaps) + "\n";
  std::uint64_t more = outcome.moreLeftOut;
  std::size_t named = 0;
  for (const auto& line : outcome.leftOut) {
    // The reader refuses the whole report past its limits, and with it the
    // summary of a collection that went well.
    if (named < kLeftOutLimit && line.find('\n') == std::string::npos &&
        text.size() + line.size() + 6 + kMoreLineRoom <= kOutcomeLimit) {
      text += "left " + line + "\n";
      ++named;
    } else {
      ++more;
    }
  }
  if (more > 0)
    text += "more " + std::to_string(more) + "\n";
  return text;
}

std::optional<SymbolCacheOutcome> parseOutcomeText(std::string_view text, std::string& error) {
  if (text.size() > kOutcomeLimit) {
    error = "the symbol collection's report is too long";
    return std::nullopt;
  }
  SymbolCacheOutcome outcome;
  outcome.ok = true;
  int seen = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) {
      error = "the symbol collection's report ends mid-line";
      return std::nullopt;
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    const auto number = [&](std::uint64_t& into, int bit) {
      if (!isDigits(value) || (seen & bit) != 0)
        return false;
      into = std::strtoull(std::string(value).c_str(), nullptr, 10);
      seen |= bit;
      return true;
    };
    bool good = false;
    if (key == "objects")
      good = number(outcome.objects, 1);
    else if (key == "bytes")
      good = number(outcome.bytes, 2);
    else if (key == "jit")
      good = number(outcome.jitMaps, 4);
    else if (key == "more")
      good = number(outcome.moreLeftOut, 16);
    else if (key == "kernel" && (value == "yes" || value == "no") && (seen & 8) == 0) {
      outcome.kernel = value == "yes";
      seen |= 8;
      good = true;
    } else if (key == "left" && !value.empty() && outcome.leftOut.size() < kLeftOutLimit) {
      good = true;
      outcome.leftOut.push_back(ovk::text::printable(value));
    }
    if (!good) {
      error = "the symbol collection's report has an unexpected line";
      return std::nullopt;
    }
  }
  if ((seen & 15) != 15) {
    error = "the symbol collection's report is incomplete";
    return std::nullopt;
  }
  return outcome;
}

} // namespace ovk::symbols
