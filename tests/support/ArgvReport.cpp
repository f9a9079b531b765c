#include "ArgvReport.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>

namespace ovk::test {

bool writeArgvReport(const std::wstring& path, int argc, wchar_t** argv) {
  // UTF-16 units as they are, each argument ended by a null unit: no
  // argument can hold one.
  std::wstring text;
  for (int i = 0; i < argc; ++i) {
    text += argv[i];
    text += L'\0';
  }
  const std::wstring partial = path + L".partial";
  const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  const bool whole = WriteFile(file, text.data(), size, &written, nullptr) && written == size;
  CloseHandle(file);
  return whole && MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::optional<Argv> takeArgvReport(const std::wstring& path, std::chrono::milliseconds limit) {
  // The report appears whole, but the writer's last handle on it may close a
  // moment after the rename: until it does, the file may not open here.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HANDLE file = INVALID_HANDLE_VALUE;
  while ((file = CreateFileW(
              path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) == INVALID_HANDLE_VALUE) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (limit.count() > 0)
        std::fprintf(stderr, "argv report %ls: not there (error %lu)\n", path.c_str(),
                     GetLastError());
      return std::nullopt;
    }
    Sleep(2);
  }
  std::wstring text;
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  text.resize(static_cast<std::size_t>(size.QuadPart) / sizeof(wchar_t));
  DWORD read = 0;
  const bool whole =
      ReadFile(file, text.data(), static_cast<DWORD>(size.QuadPart), &read, nullptr) &&
      read == size.QuadPart;
  CloseHandle(file);
  DeleteFileW(path.c_str());
  if (!whole) {
    std::fprintf(stderr, "argv report %ls: read %lu of %lld bytes\n", path.c_str(), read,
                 static_cast<long long>(size.QuadPart));
    return std::nullopt;
  }
  Argv argv;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(L'\0', start)) != std::wstring::npos; start = end + 1)
    argv.push_back(text.substr(start, end - start));
  return argv;
}

std::wstring newReportPath() {
  static std::atomic<int> counter{0};
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  return std::wstring(temp) + L"ovk-argv-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

std::vector<std::optional<Argv>> argvParsedByTheRuntime(const std::vector<std::wstring>& lines) {
  wchar_t self[32768] = {};
  GetModuleFileNameW(nullptr, self, 32768);
  // This process's environment and the report variable, for the child alone:
  // the children run side by side, each with its own report.
  std::wstring environment;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    const wchar_t* end = block;
    while (*end != L'\0')
      end += wcslen(end) + 1;
    environment.assign(static_cast<const wchar_t*>(block), end);
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::optional<Argv>> results(lines.size());
  // A few at a time: Wine takes about a tenth of a second to start each.
  constexpr std::size_t kBatch = 8;
  for (std::size_t first = 0; first < lines.size(); first += kBatch) {
    struct Child {
      std::size_t index;
      std::wstring report;
      HANDLE process;
    };
    std::vector<Child> children;
    for (std::size_t i = first; i < std::min(first + kBatch, lines.size()); ++i) {
      const std::wstring report = newReportPath();
      std::wstring block = environment + L"OVK_ARGV_REPORT=" + report + L'\0' + L'\0';
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION process{};
      std::wstring line = lines[i];
      if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                          block.data(), nullptr, &startup, &process)) {
        std::fprintf(stderr, "CreateProcessW failed: error %lu\n", GetLastError());
        continue;
      }
      CloseHandle(process.hThread);
      children.push_back({i, report, process.hProcess});
    }
    for (const Child& child : children) {
      WaitForSingleObject(child.process, 60000);
      CloseHandle(child.process);
      // Wine may signal the end of the child a moment before the file it
      // renamed into place opens here.
      results[child.index] = takeArgvReport(child.report, std::chrono::seconds(10));
    }
  }
  return results;
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace ovk::test
