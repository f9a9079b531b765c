// ovk-capture: records the whole machine through OvkPlatform and hands back
// one ZIP. The smallest real host of the library, and what a new user runs
// first. This is the user's side of the capture; what needs root is the
// root core's (ovk-capture-core, CoreLink.h).
#include "cli/CaptureExitCodes.h"
#include "cli/CaptureOptions.h"
#include "cli/OutputPaths.h"
#include "flight/SnapshotSocket.h"
#include "output/Elevation.h"
#include "process/ProgramLookup.h"
#include "run/Capture.h"
#include "run/Progress.h"
#include "signals/SignalPipe.h"
#include "user/CoreLink.h"
#include "user/UserSide.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ovk::capture;

namespace {

int usageError(const std::string& message) {
  std::fprintf(stderr, "ovk-capture: %s (see ovk-capture --help)\n", message.c_str());
  return kExitUsage;
}

int failure(const std::string& message, int status = kExitFailed) {
  std::fprintf(stderr, "ovk-capture: %s\n", message.c_str());
  return status;
}

// As root the tool splits at once: the core is started from its checked
// file, and this process, when someone asked through pkexec or sudo,
// becomes that user for good before it reads anything of theirs (the
// working folder, the command, the output paths).
bool splitAsRoot(std::optional<AskingUser>& asking, std::unique_ptr<CoreLink>& core,
                 std::string& error) {
  const auto target = handOverTarget(0, std::getenv, error);
  if (!error.empty())
    return false;
  if (target) {
    asking = lookUpUser(target->uid, target->gid, error);
    if (!asking)
      return false;
  }
  core = CoreLink::start(CoreLink::Way::AsRoot, error);
  if (!core)
    return false;
  return !asking || dropToUser(*asking, error);
}

} // namespace

int main(int argc, char** argv) {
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

  // From here on Ctrl-C is the capture's to handle, never an abrupt end.
  SignalPipe signals;

  const bool root = OVK::OS::isRunningAsAdmin();
  std::optional<AskingUser> asking;
  std::unique_ptr<CoreLink> core;
  std::string error;
  if (root && !splitAsRoot(asking, core, error))
    return failure(error);

  for (const auto& directory : options.directories) {
    if (::chdir(directory.c_str()) != 0)
      return usageError("cannot work in " + directory + ": " + std::strerror(errno));
  }
  std::string commandPath;
  if (!options.command.empty()) {
    const auto found = ovk::process::findProgramOnPath(options.command.front());
    if (!found)
      return usageError("cannot record " + options.command.front() + ": no such program");
    commandPath = std::filesystem::absolute(*found).lexically_normal().string();
  }
  const auto plan = planOutput(options, std::time(nullptr), error);
  if (!plan)
    return usageError(error);

  if (!root) {
    if (!options.elevate)
      return failure("recording the whole machine needs administrator rights: run it as root "
                     "(for example through sudo), or add --elevate to relaunch it through pkexec",
                     kExitNeedsAdministrator);
    std::fprintf(stderr, "ovk-capture: relaunching with administrator rights through pkexec\n");
    core = CoreLink::start(CoreLink::Way::ThroughRelaunch, error);
    if (!core)
      return failure(error, kExitNeedsAdministrator);
  }

  // The user's work runs in the folder the tool was started in, with the
  // user's own variables when this process was root's.
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).string();
  const UserSide user =
      asking ? UserSide(*asking, forwardedEnvironment(options.environment, std::getenv), here)
             : UserSide();

  Progress progress(stderr, ::isatty(STDERR_FILENO) == 1);
  CaptureRequest request{options, *plan, commandLine, user};
  return runCapture(request, signals, progress, *core);
}
