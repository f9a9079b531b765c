#include "SymbolArchive.h"

#include "HelperProgram.h"
#include "PerfProcess.h"

#include "process/ProgramLookup.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

bool isHex(std::string_view text) {
  if (text.empty())
    return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string lastLine(const std::string& text) {
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      last = line;
  return last;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

} // namespace

std::vector<std::string> parseBuildIdList(std::string_view text) {
  std::vector<std::string> ids;
  for (auto& entry : parseBuildIdEntries(text))
    ids.push_back(std::move(entry.id));
  return ids;
}

std::vector<BuildIdEntry> parseBuildIdEntries(std::string_view text) {
  std::vector<BuildIdEntry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view row = text.substr(at, end - at);
    at = end + 1;
    // Indented lines are perf's remarks, not entries.
    const std::size_t space = row.find(' ');
    if (row.empty() || row[0] == ' ' || space == std::string_view::npos)
      continue;
    const std::string_view id = row.substr(0, space);
    if (isHex(id) && id.size() >= 3)
      entries.push_back({std::string(id), std::string(row.substr(space + 1))});
  }
  return entries;
}

namespace {

// perf record with --buildid-mmap leaves its build-id cache empty: what it
// would have copied at its end is added now, in perf's layout, for the
// objects the list names. Files go through perf buildid-cache, which takes
// them by their current build id (a file rebuilt since is not what the
// samples hit, and its entry is then simply not found below); the kernel's
// symbols are a copy of /proc/kallsyms, as perf record keeps them.
bool fillBuildIdCache(const ArchiveRequest& request, const std::vector<BuildIdEntry>& entries,
                      std::chrono::steady_clock::time_point deadline, std::string& error) {
  const std::string& cache = request.buildIdCache;
  ::mkdir(cache.c_str(), 0700);
  std::string files;
  for (const auto& entry : entries) {
    if (entry.path == "[kernel.kallsyms]") {
      const std::string folder = cache + "/[kernel.kallsyms]";
      const std::string copy = folder + "/" + entry.id;
      ::mkdir(folder.c_str(), 0700);
      ::mkdir(copy.c_str(), 0700);
      ::mkdir((cache + "/.build-id").c_str(), 0700);
      ::mkdir((cache + "/.build-id/" + entry.id.substr(0, 2)).c_str(), 0700);
      std::ifstream in("/proc/kallsyms", std::ios::binary);
      std::ofstream out(copy + "/kallsyms", std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      const std::string link =
          cache + "/.build-id/" + entry.id.substr(0, 2) + "/" + entry.id.substr(2);
      ::symlink(("../../[kernel.kallsyms]/" + entry.id).c_str(), link.c_str());
      continue;
    }
    // perf takes its list comma-separated; JIT maps and perf's own vdso copy
    // have no file to keep.
    struct stat info {};
    if (entry.path.empty() || entry.path[0] != '/' || entry.path.find(',') != std::string::npos ||
        ::stat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      continue;
    files += (files.empty() ? "" : ",") + entry.path;
  }
  if (files.empty())
    return true;
  const std::string logPath = request.workFolder + "/buildid-cache.log";
  const auto added = runHelper({request.perf, "--buildid-dir", cache, "buildid-cache", "-a", files},
                               request.workFolder + "/buildid-cache.out", logPath, deadline);
  if (!added.ran) {
    error = "perf buildid-cache failed: " + added.error;
    return false;
  }
  // A file that vanished since is left out; perf says so and goes on.
  return true;
}

} // namespace

ArchiveOutcome makeSymbolArchive(const ArchiveRequest& request,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::string& error) {
  const std::string listPath = request.workFolder + "/buildids.txt";
  const std::string logPath = request.workFolder + "/archive.log";
  // perf reads the build ids from the mmap records (the recording had the
  // kernel put them there).
  const auto listed =
      runHelper({request.perf, "buildid-list", "-i", request.data}, listPath, logPath, deadline);
  if (!listed.ran || listed.exitCode != 0) {
    error =
        "perf buildid-list failed: " + (listed.ran ? lastLine(readFile(logPath)) : listed.error);
    return ArchiveOutcome::Failed;
  }
  const auto entries = parseBuildIdEntries(readFile(listPath));
  if (!fillBuildIdCache(request, entries, deadline, error))
    return ArchiveOutcome::Failed;
  const std::string cache = realPath(request.buildIdCache);
  if (cache.empty()) {
    error = "perf left no build-id cache at " + request.buildIdCache;
    return ArchiveOutcome::Failed;
  }
  // Each entry twice, as perf archive has it: the .build-id link and the
  // cached file it points to, both relative to the cache.
  std::string manifest;
  for (const auto& [id, path] : entries) {
    const std::string link = ".build-id/" + id.substr(0, 2) + "/" + id.substr(2);
    struct stat info {};
    if (::lstat((cache + "/" + link).c_str(), &info) != 0)
      continue;
    const std::string target = realPath(cache + "/" + link);
    if (target.size() <= cache.size() + 1 || target.compare(0, cache.size() + 1, cache + "/") != 0)
      continue;
    manifest += link;
    manifest += '\0';
    manifest += target.substr(cache.size() + 1);
    manifest += '\0';
  }
  if (manifest.empty())
    return ArchiveOutcome::NothingToArchive;
  const std::string manifestPath = request.workFolder + "/archive-manifest";
  {
    std::ofstream out(manifestPath, std::ios::binary | std::ios::trunc);
    out.write(manifest.data(), static_cast<std::streamsize>(manifest.size()));
    if (!out) {
      error = "cannot write " + manifestPath;
      return ArchiveOutcome::Failed;
    }
  }
  const auto tarPath = ovk::os::findProgramOnPath("tar");
  if (!tarPath) {
    error = "tar was not found: install tar and bzip2";
    return ArchiveOutcome::Failed;
  }
  // The archive is most of a stop's time; lbzip2 makes the same bzip2 format
  // on every CPU at once, where it is installed.
  const auto parallel = ovk::os::findProgramOnPath("lbzip2");
  std::vector<std::string> compressor{"-j"};
  if (parallel)
    compressor = {"-I", *parallel};
  std::vector<std::string> arguments{*tarPath, "-c"};
  arguments.insert(arguments.end(), compressor.begin(), compressor.end());
  arguments.insert(arguments.end(),
                   {"-f", request.output, "-C", cache, "--null", "-T", manifestPath});
  const auto tar = runHelper(arguments, request.workFolder + "/tar.out", logPath, deadline);
  if (!tar.ran || tar.exitCode != 0) {
    error = "tar failed: " + (tar.ran ? lastLine(readFile(logPath)) : tar.error);
    return ArchiveOutcome::Failed;
  }
  return ArchiveOutcome::Made;
}

} // namespace ovk::recorder
