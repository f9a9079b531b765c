// Constant texts of the recorder commands, made at load.
#pragma once

#include <string>

namespace ovk::profilecommand {

/// Where the stop command's report path goes until one is set.
extern const std::wstring kOutputFileNamePlaceholder;

/// The option that names one recording profile in the start command.
extern const std::string kStartOption;

/// What SetProfiles trims from the end of the arguments it builds.
extern const std::string kProfileTrimSet;

} // namespace ovk::profilecommand
