// Where the platform's own conventions make the library's output differ, the
// tests take the expected form from this one table instead of keeping a copy
// of themselves per platform.
#pragma once

#include <string>

namespace ovk::test {

struct PlatformExpectations {
  /// What starts every recorder.log entry: the log is a text-mode file, so on
  /// Windows the line break is CR LF.
  const char* logLineBreak;
  /// What the library puts between a folder and a file name it joins.
  wchar_t pathSeparator;
  bool windows;
};

const PlatformExpectations& platform();

/// One recorder.log entry as the platform writes it.
inline std::string logEntry(const std::string& commandLine) {
  return platform().logLineBreak + commandLine;
}

/// The expectation of this platform out of a row that gives both.
template <class T> const T& onPlatform(const T& posix, const T& windows) {
  return platform().windows ? windows : posix;
}

} // namespace ovk::test
