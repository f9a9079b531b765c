// Where the host executable and the recorder live.
//
// Every function here may be called from any thread. The cached answers are
// computed once per process; a first call that races with another on a second
// thread is safe, and both receive the same text.
#pragma once

#include <OvkPlatform/Export.h>

#include <filesystem>
#include <string>

namespace OVK {
namespace OS {

/// Full path of the host process's executable file, or the empty string when
/// the system cannot tell. Cached after the first successful call. Never
/// truncated, however long the path is. Blocks on nothing but one system call.
OVK_API std::wstring getExecutableFilePath();

/// The executable's path with its file name removed, trailing separator kept
/// (for example "/opt/agent/" or "C:\Tools\Agent\"). Cached after the first
/// call, whatever it returned.
OVK_API std::wstring getExecutableDirPath();

/// The recorder's path: "wpr.exe" joined to getExecutableDirPath(). Joined anew
/// on every call from the cached directory.
OVK_API std::wstring getExecutable();

/// The native text of a path value as a wide string, unchanged. Non-ASCII text
/// is converted through UTF-8 on POSIX, never through the C++ locale.
OVK_API std::wstring getFolderPath(const std::filesystem::path& path);

} // namespace OS
} // namespace OVK
