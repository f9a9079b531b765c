#include "elevation/ElevatedLaunch.h"

#include <windows.h>

#include <shellapi.h>

namespace ovk::elevation {

bool runningAsAdministrator() noexcept {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators))
    return false;
  // A null token makes the system test the calling thread's effective token,
  // the impersonation token included.
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, administrators, &member))
    member = FALSE;
  FreeSid(administrators);
  return member != FALSE;
}

bool requestElevatedLaunch(const std::wstring& executable, const std::wstring& parameters) {
  static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112,
                "the shell reads the record by its 64-bit layout");
  // fMask 0: no process handle is asked for, so none is left to close, and
  // the shell reads none of the fields after hInstApp.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = 0;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = executable.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOW;
  info.hInstApp = nullptr;
  if (ShellExecuteExW(&info))
    return true;
  // The caller learns only that the shell did not accept the launch; the
  // code (ERROR_CANCELLED when the consent prompt is declined) is dropped.
  (void)GetLastError();
  return false;
}

} // namespace ovk::elevation
