// The platform's administrator check and elevation request.
//
// One implementation per platform: the Administrators group membership and
// ShellExecuteExW's "runas" verb on Windows (ElevatedLaunch_windows.cpp), the
// effective user id and pkexec on POSIX (ElevatedLaunch_posix.cpp).
#pragma once

#include <string>

namespace ovk::elevation {

/// Whether the process runs with the platform's administrator rights. False
/// when that cannot be established.
bool runningAsAdministrator() noexcept;

/// Asks the platform to run `executable` with raised rights and the Windows
/// command-line text `parameters`, in a visible window where that applies.
/// Does not wait for the new process and keeps nothing of it; true when the
/// request was accepted. May throw std::bad_alloc.
bool requestElevatedLaunch(const std::wstring& executable, const std::wstring& parameters);

} // namespace ovk::elevation
