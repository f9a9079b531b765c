// Small string, file, memory and timing helpers, and the platform hooks that
// have nothing to do in this library.
//
// None of them keeps state; all may be called from any thread.
#pragma once

#include <OvkPlatform/Export.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace OVK {

/// Compares `a` and `b` byte by byte after folding A to Z to a to z (other
/// bytes are left alone in the C runtime's default locale; the current locale
/// is process-wide). Negative, zero or positive as `a` sorts before, equal to
/// or after `b`; when one is a prefix of the other the result is exactly -1
/// or 1. Embedded zero bytes are compared like any other byte.
OVK_API int compareIgnoreCase(const std::string& a, const std::string& b);

/// The size in bytes of the file at `filePath`, or -1 when it cannot be opened
/// or positioned (a missing file, the empty path, a folder). A file of 2^31
/// bytes or more also gives -1: its size does not fit the 32-bit result, and a
/// wrapped value would be a wrong size. Non-ASCII paths name the file they
/// spell (UTF-16 on Windows, UTF-8 on Linux). Blocks on the file system.
OVK_API std::int32_t getFileSize(const std::wstring& filePath);

namespace OS {

/// Bounded copy, with the rules of the C runtime's memcpy_s:
/// - count 0: returns 0 and touches nothing, null pointers included;
/// - null destination: errno := EINVAL, returns 22 (EINVAL);
/// - null source: the first destinationSize bytes of the destination are set
///   to zero, errno := EINVAL, returns 22;
/// - destinationSize below count: the same zeroing, errno := ERANGE, returns
///   34 (ERANGE);
/// - otherwise copies count bytes and returns 0, errno untouched.
/// On Windows the error cases then call the C runtime's invalid-parameter
/// handler (which by default ends the process) and return when it returns; on
/// Linux the result and errno are the whole report. The areas must not
/// overlap.
OVK_API int memCopy(void* destination, std::uint64_t destinationSize, const void* source,
                    std::uint64_t count);

/// Opens `filePath` for binary reading: _wfopen(filePath, L"rb") on Windows,
/// fopen of its UTF-8 form in "rb" with close-on-exec on Linux. Null when it
/// cannot be opened, errno set by the runtime. The caller closes the stream
/// with fclose.
OVK_API std::FILE* openFileForReading(const std::wstring& filePath);

/// Suspends the calling thread for `seconds`, truncated to whole milliseconds:
/// 0.0009 sleeps 0 ms, which only gives up the rest of the time slice. A
/// negative count sleeps 0 ms; the count is capped at 0xFFFFFFFE ms, just
/// below the platform's infinite wait. A signal does not cut it short.
OVK_API void sleep(double seconds);

/// Returns true; reads neither argument.
OVK_API bool IsProcessStarted(const std::wstring& text, const int& number);

/// Returns false; reads nothing.
OVK_API bool checkErrors(const std::wstring& text);

/// Returns 0.
OVK_API int registerStartNotification();

/// Does nothing.
OVK_API void cancelNotification(int number);

/// Does nothing; `result` keeps the value it held.
OVK_API void checkNotification(int number, int& result);

/// Does nothing.
OVK_API void hideDockIconAndTaskSwitcher();

} // namespace OS
} // namespace OVK
