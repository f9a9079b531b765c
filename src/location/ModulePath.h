// The full path of the running executable, asked of the system.
//
// One implementation per platform: GetModuleFileNameW on Windows, the
// /proc/self/exe link on Linux. Never truncated: the buffer grows until the
// whole path fits. The empty string when the system cannot tell.
#pragma once

#include <string>

namespace ovk::location {

std::wstring queryExecutablePath();

} // namespace ovk::location
