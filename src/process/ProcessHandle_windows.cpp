#include "process/ProcessHandle.h"

#include <windows.h>

#include <cerrno>

#include <algorithm>
#include <utility>

namespace ovk::process {
namespace {

HANDLE asHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

} // namespace

ProcessHandle ProcessHandle::open(std::int64_t pid) {
  // QProcess gives 0 for a process it does not see running; no process has
  // that id, so it names none, and it is never opened.
  if (pid <= 0)
    return ProcessHandle();
  // While the parent still holds the child's own handle the pid cannot be
  // reused, so opening by pid here binds to the right process.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                         static_cast<DWORD>(pid));
  if (h == nullptr)
    return ProcessHandle();
  return ProcessHandle(reinterpret_cast<std::intptr_t>(h));
}

std::optional<int>
ProcessHandle::endingSeenByHandle(std::chrono::steady_clock::time_point deadline) const {
  if (!isOpen() || !waitForExit(deadline))
    return std::nullopt;
  DWORD code = 0;
  if (::GetExitCodeProcess(asHandle(native_), &code) == 0)
    return std::nullopt;
  return static_cast<int>(code);
}

bool ProcessHandle::hasExited() const {
  return !isOpen() || WaitForSingleObject(asHandle(native_), 0) == WAIT_OBJECT_0;
}

bool ProcessHandle::waitForExit(std::chrono::steady_clock::time_point deadline) const {
  if (!isOpen())
    return true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD timeout = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
    const DWORD r = WaitForSingleObject(asHandle(native_), timeout);
    if (r == WAIT_OBJECT_0)
      return true;
    if (r != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

void ProcessHandle::kill(unsigned exitCode) const {
  if (isOpen() && !hasExited())
    TerminateProcess(asHandle(native_), exitCode);
}

bool ProcessHandle::signal(int) const {
  errno = ENOSYS;
  return false;
}

int ProcessHandle::reap() const {
  // A Windows process leaves no status behind to collect: once its last
  // handle is closed, the system frees it. Its exit code is all there is.
  if (!isOpen() || WaitForSingleObject(asHandle(native_), INFINITE) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  return GetExitCodeProcess(asHandle(native_), &code) ? static_cast<int>(code) : -1;
}

std::optional<int> ProcessHandle::tryReap() const {
  if (isOpen() && WaitForSingleObject(asHandle(native_), 0) == WAIT_TIMEOUT)
    return std::nullopt;
  return reap();
}

ProcessHandle ProcessHandle::duplicate() const {
  HANDLE copy = nullptr;
  if (!isOpen() || !DuplicateHandle(GetCurrentProcess(), asHandle(native_), GetCurrentProcess(),
                                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return ProcessHandle();
  return ProcessHandle(reinterpret_cast<std::intptr_t>(copy));
}

void ProcessHandle::close() {
  if (isOpen())
    CloseHandle(asHandle(std::exchange(native_, kInvalid)));
}

} // namespace ovk::process
