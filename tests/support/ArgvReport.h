// This test program as a child of its own tests: started with OVK_ARGV_REPORT
// naming a file in its environment, it runs no test and only writes there the
// argv its C runtime parsed from its command line (WindowsTestMain.cpp). That
// makes it the relaunch target of the elevation test (the host executable is
// the running program) and the runtime's parser for the split tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovk::test {

using Argv = std::vector<std::wstring>;

/// The report mode: writes argv[0] to argv[argc - 1] to `path`, whole (the
/// file appears through a rename). False when it cannot.
bool writeArgvReport(const std::wstring& path, int argc, wchar_t** argv);

/// Waits until the report at `path` exists or `limit` passes, then reads and
/// deletes it. Nothing when it did not appear.
std::optional<Argv> takeArgvReport(const std::wstring& path, std::chrono::milliseconds limit);

/// A fresh report path in the temporary folder.
std::wstring newReportPath();

/// Starts this program through CreateProcessW once for each command line
/// (program name included, as the child will see it), in report mode, waits
/// for them and returns the argv each reported, in the same order. Nothing
/// for a child that did not start or report.
std::vector<std::optional<Argv>> argvParsedByTheRuntime(const std::vector<std::wstring>& lines);

/// True when running under Wine rather than Windows.
bool underWine();

} // namespace ovk::test
