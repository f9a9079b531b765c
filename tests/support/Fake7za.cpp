// A stand-in "7za.exe" for the Windows compression tests. It reports how it
// was started and then behaves as the environment says:
//
//   OVK_FAKE_7ZA_REPORT=FILE  write, whole (through a rename), UTF-16 fields
//                             each ended by a null unit: GetCommandLineW(),
//                             the pid, STARTUPINFO's dwFlags and wShowWindow,
//                             and whether OVK_FAKE_7ZA_HANDLE names an open
//                             handle here ("inherited" or "none")
//   OVK_FAKE_7ZA_HANDLE=N     a handle value of the host to look for
//   OVK_FAKE_7ZA_SLEEP=MS     then sleep that long and create FILE.done
//   OVK_FAKE_7ZA_HANG=1       then sleep until ended from outside
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void writeWhole(const std::wstring& path, const std::wstring& text) {
  const std::wstring partial = path + L".partial";
  const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

} // namespace

int wmain() {
  const wchar_t* report = _wgetenv(L"OVK_FAKE_7ZA_REPORT");
  if (report == nullptr)
    return 2;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  std::wstring handle = L"none";
  if (const wchar_t* value = _wgetenv(L"OVK_FAKE_7ZA_HANDLE")) {
    DWORD flags = 0;
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(_wtoi64(value)));
    if (GetHandleInformation(h, &flags))
      handle = L"inherited";
  }
  std::wstring text;
  for (const std::wstring& field :
       {std::wstring(GetCommandLineW()), std::to_wstring(GetCurrentProcessId()),
        std::to_wstring(startup.dwFlags), std::to_wstring(startup.wShowWindow), handle}) {
    text += field;
    text += L'\0';
  }
  writeWhole(report, text);
  if (const wchar_t* ms = _wgetenv(L"OVK_FAKE_7ZA_SLEEP")) {
    Sleep(static_cast<DWORD>(_wtoi(ms)));
    writeWhole(std::wstring(report) + L".done", L"done");
  }
  if (_wgetenv(L"OVK_FAKE_7ZA_HANG") != nullptr)
    for (;;)
      Sleep(INFINITE);
  return 0;
}
