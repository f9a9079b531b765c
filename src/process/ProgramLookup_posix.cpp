#include "process/ProgramLookup.h"

#include "outside/TextConversion.h"
#include "process/TrustedSearchPath.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ovk::os {
namespace {

// Where programs are looked for when PATH is unset.
constexpr const char* kSystemSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool isExecutableFile(const std::string& candidate) {
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

} // namespace

std::optional<std::string> findProgramOnPath(const std::string& program) {
  // A name with a slash is a path and is never searched for; as root the
  // search path costs a stat of every folder on PATH, which every launch of
  // the recorder beside the host would pay for nothing.
  if (program.find('/') != std::string::npos)
    return findProgram(program, std::string(), isExecutableFile);
  return findProgram(program, programSearchPath(kSystemSearchPath), isExecutableFile);
}

std::optional<std::wstring> resolveLaunchProgram(const std::wstring& program) {
  const std::string name = Kx::ToHString(program);
  const bool byPath = name.find('/') != std::string::npos;
  const auto found = findProgramOnPath(name);
  if (!found)
    return std::nullopt;
  // A program named by its path (the recorder beside the host) runs as root
  // only from where nobody but root could have put it; PATH's folders were
  // checked by the search path itself.
  if (byPath && !untrustedProgramPathReason(*found).empty())
    return std::nullopt;
  return Kx::ToIString(*found);
}

} // namespace ovk::os
