// Constant texts of the recorder commands, made at load.
#pragma once

#include <string>

namespace ovk::commands {

/// Where the stop command's report path goes until one is set.
extern const std::wstring kOutputFileNamePlaceholder;

} // namespace ovk::commands
