#include "process/ProgramLookup.h"

#include "outside/TextConversion.h"
#include "process/TrustedSearchPath.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ovk::os {

std::optional<std::wstring> resolveLaunchProgram(const std::wstring& program) {
  const std::string name = Kx::ToHString(program);
  auto found = findProgram(name, programSearchPath(), [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  });
  if (!found)
    return std::nullopt;
  // A program named by its path (the recorder beside the host) runs as root
  // only from where nobody but root could have put it; PATH's folders were
  // checked by the search path itself.
  if (name.find('/') != std::string::npos && !untrustedProgramPathReason(*found).empty())
    return std::nullopt;
  return Kx::ToIString(*found);
}

} // namespace ovk::os
