#include "PlatformExpectations.h"
#include "TestSupport.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdlib>

namespace ovk::test {
namespace {

// Every test program is in a job that kills what is left of it when the
// program ends: a recorder left behind by a failed test would otherwise keep
// running under Wine and hold the output pipe of CTest, which waits for it.
// The handle is never closed; the system closes it when the program ends.
const bool inKillOnCloseJob = [] {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr)
    return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
         AssignProcessToJobObject(job, GetCurrentProcess());
}();

} // namespace

const PlatformExpectations& platform() {
  static const PlatformExpectations expectations{"\r\n", L'\\', true};
  return expectations;
}

long processId() {
  return static_cast<long>(GetCurrentProcessId());
}

void setEnv(const char* name, const char* value) {
  // The C runtime keeps a copy of its own; programs started through Qt get
  // the system's.
  const std::string assignment = std::string(name) + "=" + (value ? value : "");
  _putenv(assignment.c_str());
  SetEnvironmentVariableA(name, value);
}

fs::path ownFolder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

void killProcess(long pid) {
  // No process has the id 0; opening it would not name the child.
  if (pid <= 0)
    return;
  if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
}

std::size_t openDescriptorCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

std::size_t residentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize;
}

std::vector<long> childProcesses() {
  std::vector<long> children;
  const DWORD self = GetCurrentProcessId();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == self && entry.th32ProcessID != self)
      children.push_back(static_cast<long>(entry.th32ProcessID));
  CloseHandle(snapshot);
  return children;
}

} // namespace ovk::test
