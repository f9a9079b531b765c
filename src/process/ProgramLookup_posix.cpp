#include "process/ProgramLookup.h"

#include "kxtext/TextConversion.h"
#include "process/TrustedSearchPath.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ovk::process {
namespace {

// Where programs are looked for when PATH is unset.
constexpr const char* kSystemSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// As root a candidate counts only when the start would run it: a program
// in a folder someone else may change is passed over, whoever asks, so the
// search goes on to the system's own.
bool isExecutableFile(const std::string& candidate) {
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0 && untrustedProgramPathReason(candidate).empty();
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
  // As root the lookup takes only what the start's check passes, the
  // recorder beside the host included.
  const auto found = findProgramOnPath(Kx::ToHString(program));
  if (!found)
    return std::nullopt;
  return Kx::ToIString(*found);
}

} // namespace ovk::process
