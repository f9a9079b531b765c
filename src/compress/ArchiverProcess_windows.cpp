// Windows launch of the archiver: CreateProcessW with a hidden window, waited
// on through its process handle.
#include "compress/ArchiverProcess.h"

#include <windows.h>

namespace ovk::compress {
namespace {

HANDLE asHandle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// The record the archiver's start reads: 104 bytes on 64-bit Windows.
static_assert(sizeof(void*) != 8 || sizeof(STARTUPINFOW) == 104, "unexpected STARTUPINFOW");

} // namespace

bool ArchiverProcess::launch(std::wstring& commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  // No application name: the system takes the program from the line's first
  // item and searches for it as usual. CreateProcessW may write into the
  // line, so it gets the caller's own buffer. No handles are inherited; the
  // environment and the current directory are the host's.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return false;
  process_ = process::ProcessHandle::adopt(reinterpret_cast<std::intptr_t>(info.hProcess));
  thread_ = reinterpret_cast<std::intptr_t>(info.hThread);
  return true;
}

void ArchiverProcess::waitForEnd() const {
  if (process_.isOpen())
    WaitForSingleObject(asHandle(process_.native()), INFINITE);
}

void ArchiverProcess::end() const {
  // The holder's lock keeps this apart from release(), so the handle is
  // still open here. An archiver that has just exited makes this fail
  // harmlessly.
  if (process_.isOpen())
    TerminateProcess(asHandle(process_.native()), 1);
}

void ArchiverProcess::release() {
  process_.close();
  if (thread_ != 0)
    CloseHandle(asHandle(thread_));
  thread_ = 0;
}

} // namespace ovk::compress
