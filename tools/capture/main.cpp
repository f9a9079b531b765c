// ovk-capture: records the whole machine through OvkPlatform and hands back
// one ZIP. The smallest real host of the library, and what a new user runs
// first.
#include "Capture.h"
#include "CaptureExitCodes.h"
#include "CaptureOptions.h"
#include "ChildProcess.h"
#include "Elevation.h"
#include "OutputPaths.h"
#include "PackAsUser.h"
#include "Progress.h"
#include "SignalPipe.h"
#include "UserSide.h"
#include "flight/SnapshotSocket.h"
#include "process/ProgramLookup.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef OVK_CAPTURE_VERSION
#define OVK_CAPTURE_VERSION "unknown"
#endif

using namespace ovk::capture;

namespace {

int usageError(const std::string& message) {
  std::fprintf(stderr, "ovk-capture: %s (see ovk-capture --help)\n", message.c_str());
  return kExitUsage;
}

} // namespace

int main(int argc, char** argv) {
  // The tool started by itself, as the asking user, to pack the ZIP.
  if (argc >= 4 && std::strcmp(argv[1], kPackSwitch) == 0)
    return runPackMode(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> commandLine{argc > 0 ? argv[0] : "ovk-capture"};
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());

  const ParsedArguments parsed = parseArguments(arguments);
  const CaptureOptions& options = parsed.options;
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return kExitDone;
  }
  if (options.version) {
    std::printf("ovk-capture %s\n", OVK_CAPTURE_VERSION);
    return kExitDone;
  }
  if (!parsed.error.empty())
    return usageError(parsed.error);
  // From another terminal: the running flight of this user saves a bundle.
  if (options.snapshotRequest)
    return requestSnapshot();
  // A flight takes SIGUSR1 as a trigger: one that comes before its handler
  // is in place must not end the tool and leave the recorder recording.
  if (options.flight)
    std::signal(SIGUSR1, SIG_IGN);
  // Whom a root run works for is settled before anything is looked at: an
  // odd id refuses here, with nothing made or recorded.
  if (std::string why; ::geteuid() == 0 && !handOverTarget(0, std::getenv, why) && !why.empty()) {
    std::fprintf(stderr, "ovk-capture: %s\n", why.c_str());
    return kExitFailed;
  }

  for (const auto& directory : options.directories) {
    if (::chdir(directory.c_str()) != 0)
      return usageError("cannot work in " + directory + ": " + std::strerror(errno));
  }
  std::string commandPath;
  if (!options.command.empty()) {
    const auto found = ovk::os::findProgramOnPath(options.command.front());
    if (!found)
      return usageError("cannot record " + options.command.front() + ": no such program");
    commandPath = std::filesystem::absolute(*found).lexically_normal().string();
  }
  std::string error;
  const auto plan = planOutput(options, std::time(nullptr), error);
  if (!plan)
    return usageError(error);

  // From here on Ctrl-C is a request to cancel, never an abrupt end: the
  // recorder and its perf run detached and would go on recording.
  SignalPipe signals;

  if (!OVK::OS::isRunningAsAdmin()) {
    if (options.relaunched) {
      std::fprintf(stderr, "ovk-capture: still not running as an administrator after the "
                           "elevated relaunch; not relaunching again\n");
      return kExitNeedsAdministrator;
    }
    if (!options.elevate) {
      std::fprintf(stderr,
                   "ovk-capture: recording the whole machine needs administrator rights: run it "
                   "as root (for example through sudo), or add --elevate to relaunch it through "
                   "pkexec\n");
      return kExitNeedsAdministrator;
    }
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    // pkexec passes almost no environment: what --env names goes along.
    return relaunchElevatedAndWait(
        commandLine.front(),
        relaunchArguments(options, here, commandPath,
                          forwardedEnvironment(options.environment, std::getenv)));
  }

  // Whom an elevated run works for; the user's work runs as that user, in
  // the folder the tool was started in.
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).string();
  const auto user = userSideOf(::geteuid(), std::getenv,
                               forwardedEnvironment(options.environment, std::getenv), here, error);
  if (!user) {
    std::fprintf(stderr, "ovk-capture: %s\n", error.c_str());
    return kExitFailed;
  }

  Progress progress(stderr, ::isatty(STDERR_FILENO) == 1);
  CaptureRequest request{options, *plan, commandLine, *user};
  return runCapture(request, signals, progress);
}
