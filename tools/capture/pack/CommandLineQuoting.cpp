#include "pack/CommandLineQuoting.h"

#include "cmdline/WindowsCommandLine.h"

namespace ovk::capture {

// The library's own rule, compiled into the tool from its portable source
// (the shared library keeps it hidden), so the two can never disagree.
std::wstring quoteWindowsArgument(const std::wstring& argument) {
  return ovk::cmdline::quoteArgument(argument);
}

} // namespace ovk::capture
