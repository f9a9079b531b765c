// The stand-in recorder on Windows, with the environment of the POSIX one
// (FakeRecorder_posix.cpp says what each variable does). What Windows does
// its own way:
//
//   - the arguments are the C runtime's split of the command line, as UTF-8;
//   - OVK_FAKE_RECORDER_FDS=FILE writes "open" or "closed": whether the handle
//     value in OVK_FAKE_RECORDER_HANDLE names an open handle here (a handle
//     of the host that leaked into the recorder keeps its value);
//   - the crash ends the process with STATUS_ACCESS_VIOLATION, the status an
//     unhandled fault leaves, without starting Wine's or Windows' debugger;
//   - the hang ends itself when the process that started it ends.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1)
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring wideEnv(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? value : L"";
}

void writeWhole(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".tmp" + std::to_wstring(GetCurrentProcessId());
  const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void appendJournal(const std::wstring& path, int argc, wchar_t** argv) {
  std::string line = std::to_string(GetCurrentProcessId());
  for (int i = 1; i < argc; ++i) {
    line += '\x1f';
    line += utf8(argv[i]);
  }
  line += '\n';
  // Append-only access moves every write to the end, but Wine finds the end
  // and writes in two steps: concurrent runs take turns on a byte far past
  // the end, as the library's log does, so that no line overwrites another.
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  OVERLAPPED turn{};
  turn.Offset = 0xFFFFFFFE;
  turn.OffsetHigh = 0x7FFFFFFF;
  const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != FALSE;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (locked)
    UnlockFileEx(file, 0, 1, 0, &turn);
  CloseHandle(file);
}

long long flood(long long bytes) {
  const std::vector<char> block(64 * 1024, 'x');
  long long written = 0;
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE out = GetStdHandle(which);
    for (long long left = bytes; left > 0;) {
      const DWORD chunk = static_cast<DWORD>(left < 65536 ? left : 65536);
      DWORD n = 0;
      if (!WriteFile(out, block.data(), chunk, &n, nullptr) || n == 0)
        break;
      written += n;
      left -= n;
    }
  }
  return written;
}

bool actionIs(const wchar_t* variable, int argc, wchar_t** argv) {
  const wchar_t* action = _wgetenv(variable);
  return action != nullptr && argc > 1 && std::wcscmp(argv[1], action) == 0;
}

// The process that started this one, opened for waiting; null when it has
// gone already.
HANDLE openParent() {
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == self)
      parent = entry.th32ParentProcessID;
  CloseHandle(snapshot);
  return parent != 0 ? OpenProcess(SYNCHRONIZE, FALSE, parent) : nullptr;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring journal = wideEnv(L"OVK_FAKE_RECORDER_JOURNAL");
  if (!journal.empty())
    appendJournal(journal, argc, argv);
  const std::wstring handles = wideEnv(L"OVK_FAKE_RECORDER_FDS");
  if (!handles.empty()) {
    DWORD flags = 0;
    const auto probe = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(_wtoi64(wideEnv(L"OVK_FAKE_RECORDER_HANDLE").c_str())));
    writeWhole(handles,
               probe != nullptr && GetHandleInformation(probe, &flags) ? "open" : "closed");
  }
  const std::wstring bytes = wideEnv(L"OVK_FAKE_RECORDER_FLOOD");
  if (!bytes.empty()) {
    const long long written = flood(_wtoi64(bytes.c_str()));
    const std::wstring done = wideEnv(L"OVK_FAKE_RECORDER_FLOODED");
    if (!done.empty())
      writeWhole(done, std::to_string(written));
  }
  if (actionIs(L"OVK_FAKE_RECORDER_CRASH", argc, argv))
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
  if (actionIs(L"OVK_FAKE_RECORDER_HANG", argc, argv)) {
    // The parent is opened before the ready file exists, so that it cannot
    // end unseen in between.
    const HANDLE parent = openParent();
    const std::wstring ready = wideEnv(L"OVK_FAKE_RECORDER_READY");
    if (!ready.empty())
      writeWhole(ready, std::to_string(GetCurrentProcessId()));
    // Blocks until killed; if the test that started it dies first, the
    // recorder ends itself instead of lingering after the suite.
    if (parent != nullptr)
      WaitForSingleObject(parent, INFINITE);
    return 0;
  }
  return _wtoi(wideEnv(L"OVK_FAKE_RECORDER_EXIT").c_str());
}
