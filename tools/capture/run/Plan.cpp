// plan: what a capture checks and makes before anything starts, so that a
// missing tool or a disk too small costs nothing and leaves nothing behind.
#include "run/CaptureRun.h"

#include "children/ChildProcess.h"
#include "cli/CaptureExitCodes.h"
#include "process/ProgramLookup.h"

#include <algorithm>
#include <cstdio>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

constexpr auto kPerfVersionLimit = std::chrono::seconds(30);
// What the recorder's file mode writes at the default profiles, measured
// here (1.6 MB/s on 15 CPUs), and the free space its reserve keeps.
constexpr double kFileModeBytesPerCpuSecond = 110e3;
constexpr double kFileModeReserveBytes = 1024.0 * 1024 * 1024;

// perf's version line, or nothing (said already) when perf or the archiver
// is missing. The recorder is the core's to check.
std::optional<std::string> checkTools(CaptureRun& run) {
  const CapturedRun version =
      runCaptured({"perf", "--version"}, -1, kPerfVersionLimit, run.user.runAs());
  if (version.exitCode != 0) {
    run.fail("perf is not installed or does not run: install the Debian package linux-perf");
    return std::nullopt;
  }
  if (!run.options.noZip && !ovk::process::findProgramOnPath("7za.exe") &&
      !ovk::process::findProgramOnPath("7za")) {
    run.fail("the archiver 7za is not installed: install the Debian package p7zip-full, or use "
             "--no-zip");
    return std::nullopt;
  }
  return version.output.substr(0, version.output.find('\n'));
}

// File mode writes all of the recording, and the stop moves it into the
// output folder: a duration that cannot fit is refused before it starts.
std::string fileModeSpaceProblem(const CaptureRun& run) {
  const CaptureOptions& options = run.options;
  if (!options.durationSeconds)
    return {};
  struct statvfs info {};
  if (::statvfs(run.plan.folder.c_str(), &info) != 0)
    return {};
  const double freeBytes = static_cast<double>(info.f_bavail) * info.f_frsize;
  const double expected = *options.durationSeconds * kFileModeBytesPerCpuSecond *
                          static_cast<double>(std::max(1L, onlineCpuCount()));
  if (expected + kFileModeReserveBytes <= freeBytes)
    return {};
  char text[256];
  std::snprintf(text, sizeof text,
                "not enough free space for file mode: %.0f s write about %.0f MB here, and %s "
                "has %.0f MB free (leave out --file-mode to keep the most recent part in memory)",
                *options.durationSeconds, expected / 1e6, run.plan.folder.c_str(), freeBytes / 1e6);
  return text;
}

void describeSystem(CaptureRun& run, const std::string& perfVersion) {
  SystemInfo& info = run.info;
  info.toolVersion = OVK_CAPTURE_VERSION;
  info.commandLine = run.request.commandLine;
  info.profiles = run.options.profiles;
  info.durationSeconds = run.options.durationSeconds;
  info.command = run.options.command;
  info.kernel = kernelDescription();
  info.cpusOnline = onlineCpuCount();
  info.cpusConfigured = configuredCpuCount();
  info.perfVersion = perfVersion;
}

} // namespace

int planRun(CaptureRun& run) {
  const std::optional<std::string> perfVersion = checkTools(run);
  if (!perfVersion)
    return kExitFailed;
  std::string error;
  if (auto made = OutputFolder::make(run.plan.folder, run.user, error))
    run.output.emplace(std::move(*made));
  if (!run.output)
    return run.fail(error);
  if (run.options.fileMode) {
    if (const std::string problem = fileModeSpaceProblem(run); !problem.empty()) {
      removeRefusedFolder(run);
      return run.fail(problem);
    }
  }
  describeSystem(run, *perfVersion);
  return 0;
}

void removeRefusedFolder(CaptureRun& run) {
  if (run.output && run.output->madeHere())
    ::rmdir(run.plan.folder.c_str());
}

} // namespace ovk::capture
