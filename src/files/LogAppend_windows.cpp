#include "files/LogAppend.h"

#include "files/LogFileCheck.h"

#include <windows.h>

namespace ovk::files {
namespace {

class Handle {
public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

private:
  HANDLE handle_;
};

// Text mode: each line feed is stored as CR LF, as the runtime's text-mode
// streams store it.
std::string asTextMode(const std::string& text) {
  std::string stored;
  stored.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n')
      stored += '\r';
    stored += c;
  }
  return stored;
}

} // namespace

bool appendToLog(const std::filesystem::path& path, const std::function<std::string()>& entry) {
  // Opened as the runtime's append mode opens it (created when missing, no
  // sharing restriction, every write at the end), but without following a
  // reparse point, so that the file's own attributes show whether the name
  // leads elsewhere; a link, a second name or a device is refused. The bytes
  // and the place stay what they were; only a redirect is refused. The data
  // access is there for the lock below.
  const Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info))
    return false;
  if (judgeWindowsLogFile(info.dwFileAttributes, info.nNumberOfLinks) != LogFileVerdict::Append)
    return false;
  const std::string text = asTextMode(entry());
  // Wine, and the C runtime's append mode anywhere, find the end and then
  // write: two launches appending at once, from two threads or two hosts,
  // could both write at one offset and lose an entry. Appenders therefore
  // take turns on one byte far past the end of any log, which excludes no
  // reader and no data.
  OVERLAPPED turn{};
  turn.Offset = 0xFFFFFFFE;
  turn.OffsetHigh = 0x7FFFFFFF;
  const bool locked =
      !text.empty() && LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != FALSE;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0)
      break;
    data += written;
    left -= written;
  }
  if (locked)
    UnlockFileEx(file.get(), 0, 1, 0, &turn);
  return true;
}

} // namespace ovk::files
