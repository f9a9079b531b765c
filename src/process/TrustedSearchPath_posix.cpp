#include "process/TrustedSearchPath.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::os {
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

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string programSearchPath(const char* fallback) {
  const char* path = std::getenv("PATH");
  const std::string searchPath = path != nullptr ? path : fallback;
  if (::geteuid() != 0)
    return searchPath;
  return trustedSearchPath(searchPath, factsOf);
}

std::string untrustedProgramPathReason(const std::string& path) {
  if (::geteuid() != 0)
    return {};
  return untrustedProgramReason(factsOf(path), factsOf(folderOf(path)));
}

} // namespace ovk::os
