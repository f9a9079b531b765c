#include "process/ProgramLookup.h"

namespace ovk::process {

// CreateProcessW and QProcess resolve names themselves on Windows, by the
// system's rules; a missing program is reported by the launch.
std::optional<std::wstring> resolveLaunchProgram(const std::wstring& program) {
  return program;
}

} // namespace ovk::process
