#include "process/ProgramLookup.h"

#include "outside/TextConversion.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::os {

std::optional<std::wstring> resolveLaunchProgram(const std::wstring& program) {
  const char* searchPath = std::getenv("PATH");
  auto found = findProgram(Kx::ToHString(program), searchPath ? searchPath : "/usr/bin:/bin",
                           [](const std::string& candidate) {
                             struct stat st {};
                             return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                    ::access(candidate.c_str(), X_OK) == 0;
                           });
  if (!found)
    return std::nullopt;
  return Kx::ToIString(*found);
}

} // namespace ovk::os
