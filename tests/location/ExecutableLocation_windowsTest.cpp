// The Windows side: QueryFullProcessImageNameW is the system's other word on
// this program's path, and copies of this program are started from paths
// around and far beyond MAX_PATH (260 units), with characters outside ASCII.
#include "OwnLocation.h"

#include "kxtext/TextConversion.h"

#include <OvkPlatform/ExecutableLocation.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::wstring processImageName() {
  std::vector<wchar_t> buffer(32768);
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer.data(), &size))
    return {};
  return std::wstring(buffer.data(), size);
}

std::wstring folderOf(const std::wstring& file) {
  return file.substr(0, file.find_last_of(L"\\/") + 1);
}

} // namespace

ovk::test::OwnLocation ovk::test::ownLocation() {
  const std::wstring file = processImageName();
  return {file, folderOf(file)};
}

namespace {

std::wstring extended(const std::wstring& path) {
  return L"\\\\?\\" + path;
}

std::wstring temporaryFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, buffer);
  // The long form: GetModuleFileNameW reports the names the process was
  // started with, never 8.3 names.
  wchar_t full[32768] = {};
  const DWORD length = GetLongPathNameW(buffer, full, 32768);
  return length > 0 && length < 32768 ? std::wstring(full, length) : std::wstring(buffer);
}

/// A copy of this program at a path of exactly `length` units, in folders
/// made through \\?\ names (nothing else reaches past MAX_PATH), all removed
/// at the end.
class CopyAtLength {
public:
  explicit CopyAtLength(std::size_t length) {
    const std::wstring fileName = L"h\u00F4st.exe";
    std::wstring folder = temporaryFolder() + L"ovk-loc-" + std::to_wstring(GetCurrentProcessId());
    folders_.push_back(folder);
    // Levels of 40 units with two non-ASCII letters, then one that makes the
    // length exact.
    for (int level = 0; folder.size() + 1 + 40 + 1 + fileName.size() < length; ++level) {
      folder += L"\\" + std::wstring(38, static_cast<wchar_t>(L'a' + level)) + L"\u00E9\u8A18";
      folders_.push_back(folder);
    }
    const std::size_t rest = length - folder.size() - 1 - fileName.size() - 1;
    folder += L"\\" + std::wstring(rest, L'z');
    folders_.push_back(folder);
    for (const auto& f : folders_)
      if (!CreateDirectoryW(extended(f).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return;
    path_ = folder + L"\\" + fileName;
    if (!CopyFileW(extended(processImageName()).c_str(), extended(path_).c_str(), FALSE))
      path_.clear();
  }
  ~CopyAtLength() {
    remove();
    for (auto f = folders_.rbegin(); f != folders_.rend(); ++f)
      RemoveDirectoryW(extended(*f).c_str());
  }
  /// Deletes the copy; false while a process still runs from it.
  bool remove() {
    if (path_.empty() || DeleteFileW(extended(path_).c_str()) ||
        GetLastError() == ERROR_FILE_NOT_FOUND)
      return true;
    Sleep(10);
    return false;
  }
  /// Empty when the copy could not be made.
  const std::wstring& path() const { return path_; }

private:
  std::vector<std::wstring> folders_;
  std::wstring path_;
};

// Wine's conversions between its Windows and Unix names (kernel32 exports
// that only Wine has); the results are on the process heap.
using UnixFileNameOf = char*(CDECL*)(LPCWSTR);
using DosFileNameOf = WCHAR*(CDECL*)(LPCSTR);

struct Launch {
  PROCESS_INFORMATION process{};
  bool started = false;
  DWORD refused = 0; // CreateProcessW's error for the program's own path
  bool throughWineLoader = false;
};

/// Starts `program` with `arguments`: by its plain name, else by its
/// extended-length name (the \\?\ form). Wine's CreateProcessW refuses both
/// beyond MAX_PATH; its loader, started as a Unix program, takes them, so
/// under Wine that is the last way. OVK_WINE_LOADER names the loader (the
/// test set-up passes it).
Launch launch(const std::wstring& program, const std::wstring& arguments) {
  Launch l;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"host.exe " + arguments;
  for (const std::wstring& name : {program, extended(program)}) {
    l.started = CreateProcessW(name.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &l.process);
    if (l.started)
      return l;
    l.refused = GetLastError();
  }
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto unixName = reinterpret_cast<UnixFileNameOf>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
  const auto dosName = reinterpret_cast<DosFileNameOf>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
  const char* loader = std::getenv("OVK_WINE_LOADER");
  if (unixName == nullptr || dosName == nullptr || loader == nullptr)
    return l;
  char* unixProgram = unixName(program.c_str());
  WCHAR* dosLoader = dosName(loader);
  if (unixProgram != nullptr && dosLoader != nullptr) {
    line = L"\"" + std::wstring(dosLoader) + L"\" \"" + Kx::ToIString(unixProgram) + L"\" " +
           arguments;
    l.throughWineLoader = true;
    l.started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &l.process);
  }
  HeapFree(GetProcessHeap(), 0, unixProgram);
  HeapFree(GetProcessHeap(), 0, dosLoader);
  return l;
}

bool waitForFile(const std::wstring& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    Sleep(5);
  }
  return true;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(ExecutableLocation, PathsAroundAndBeyondMaxPathAreNotTruncated) {
  // 259 units fit the first 260-unit buffer with its null; 260 and 261 fill
  // it, so GetModuleFileNameW truncates and the buffer must grow.
  const std::wstring report =
      temporaryFolder() + L"ovk-loc-report-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(SetEnvironmentVariableW(L"OVK_LOCATION_REPORT", report.c_str()));
  for (const std::size_t length : {100u, 259u, 260u, 261u, 420u}) {
    SCOPED_TRACE("path of " + std::to_string(length) + " units");
    CopyAtLength copy(length);
    ASSERT_EQ(copy.path().size(), length) << "could not place the copy";
    DeleteFileW(report.c_str());

    Launch l = launch(copy.path(), L"--gtest_also_run_disabled_tests "
                                   L"--gtest_filter=ExecutableLocation.DISABLED_ReportToFile");
    if (!l.started && !underWine())
      GTEST_SKIP() << "this Windows does not start programs from " << length
                   << "-unit paths (error " << l.refused << ")";
    ASSERT_TRUE(l.started) << "CreateProcessW error " << l.refused << ", then "
                           << (l.throughWineLoader ? "Wine's loader failed too"
                                                   : "no Wine loader (OVK_WINE_LOADER) to try");
    if (l.throughWineLoader)
      std::printf("CreateProcessW refused the %zu-unit path (error %lu); started through Wine's "
                  "loader\n",
                  length, l.refused);
    if (!l.throughWineLoader) {
      ASSERT_EQ(WaitForSingleObject(l.process.hProcess, 60000), WAIT_OBJECT_0);
      DWORD code = 1;
      GetExitCodeProcess(l.process.hProcess, &code);
      EXPECT_EQ(code, 0u);
    }
    // Wine hands out no handle to wait on for a Unix program; the report
    // appears whole either way.
    ASSERT_TRUE(waitForFile(report, std::chrono::seconds(60)));
    CloseHandle(l.process.hProcess);
    CloseHandle(l.process.hThread);
    // The copy goes once its process has let go of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!copy.remove())
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy stays in use";

    std::ifstream in(fs::path(report), std::ios::binary);
    std::string file, folder, recorder;
    std::getline(in, file);
    std::getline(in, folder);
    std::getline(in, recorder);
    in.close();
    EXPECT_EQ(file, Kx::ToHString(copy.path()));
    EXPECT_EQ(folder, Kx::ToHString(folderOf(copy.path())));
    EXPECT_EQ(recorder, Kx::ToHString(folderOf(copy.path()) + L"wpr.exe"));
  }
  DeleteFileW(report.c_str());
  SetEnvironmentVariableW(L"OVK_LOCATION_REPORT", nullptr);
}

TEST(ExecutableLocation, FolderPathKeepsNativeText) {
  const std::wstring rows[] = {
      L"C:\\x/caf\u00E9/",
      L"\\\\?\\C:\\Tools\\\U0001F600\\",
      L"\\\\server\\share",
      L"C:",
  };
  for (const auto& text : rows)
    EXPECT_EQ(OVK::OS::getFolderPath(fs::path(text)), text);
}

} // namespace
