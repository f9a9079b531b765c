#include "process/TrustedSearchPath.h"

#include "process/CheckedProgram.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::process {
namespace {

std::optional<PathFacts> factsOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  PathFacts facts;
  facts.isFolder = S_ISDIR(info.st_mode);
  facts.isFile = S_ISREG(info.st_mode);
  facts.owner = info.st_uid;
  facts.mode = info.st_mode & 07777;
  return facts;
}

// Root's view of a PATH entry: a folder reached through a folder or a link
// that someone else may change counts as none, since what it holds could
// change between the lookup and the start.
std::optional<PathFacts> rootFactsOf(const std::string& path) {
  if (path.empty() || path.front() != '/' || !untrustedFolderPathReason(path).empty())
    return std::nullopt;
  return factsOf(path);
}

} // namespace

std::string programSearchPath(const char* fallback) {
  const char* path = std::getenv("PATH");
  const std::string searchPath = path != nullptr ? path : fallback;
  if (::geteuid() != 0)
    return searchPath;
  return trustedSearchPath(searchPath, rootFactsOf);
}

std::string untrustedProgramPathReason(const std::string& path) {
  if (::geteuid() != 0)
    return {};
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return "the current folder is unknown";
    absolute = std::string(cwd) + "/" + path;
  }
  // The walk the start itself makes (Spawn.h): a program found here is one
  // the start will run.
  std::string why;
  int error = 0;
  if (!CheckedProgram::open(absolute, why, error))
    return why;
  return {};
}

} // namespace ovk::process
