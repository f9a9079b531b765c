// ovk-capture-core: the root core of an elevated capture (CoreSession.h).
//
// It takes nothing on its command line but what the library's elevated
// relaunch writes ("/Start"), and everything else on its channel, its
// standard input and output. Started without root by the user's process, it
// relaunches itself through the library (pkexec) with the channel still on
// descriptors 0 and 1; started as root, it leaves the terminal's session,
// moves the channel off the standard descriptors and runs one capture.
#include "channel/Channel.h"
#include "cli/CaptureExitCodes.h"
#include "core/CoreSession.h"
#include "io/UniqueFd.h"
#include "output/Elevation.h"
#include "signals/HandlerWriteEnd.h"

#include <OvkPlatform/OvkPlatform.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace ovk::capture;

// A build of the core for the tests alone (tests/capture) starts its flights
// with a lifetime of a few seconds, so that a forgotten flight's end is
// tested end to end; the core that is installed is built without it and
// leaves the recorder's lifetime, and nothing on a command line reaches it.
#ifndef OVK_CORE_TEST_FLIGHT_LIFETIME_SECONDS
#define OVK_CORE_TEST_FLIGHT_LIFETIME_SECONDS 0
#endif

namespace {

constexpr const char* kRelaunchSwitch = "/Start";
constexpr std::int64_t kFlightLifetimeSeconds = OVK_CORE_TEST_FLIGHT_LIFETIME_SECONDS;

// SIGTERM's way to the session: a byte on the stop pipe.
ovk::capture::HandlerWriteEnd terminateEnd;

extern "C" void onTerminate(int) {
  terminateEnd.write(1);
}

void say(int fd, const char* verb, const std::string& text) {
  Channel channel(::dup(fd));
  ChannelMessage message;
  message.verb = verb;
  message.text = text;
  std::string ignored;
  channel.send(message, ignored);
}

} // namespace

int main(int argc, char** argv) {
  const bool relaunched = argc == 2 && std::strcmp(argv[1], kRelaunchSwitch) == 0;
  if (argc > 2 || (argc == 2 && !relaunched))
    return kExitUsage;
  // Only the user's process starts the core, with the channel in place.
  if (!isStreamSocket(STDIN_FILENO) || !isStreamSocket(STDOUT_FILENO))
    return kExitUsage;

  if (!OVK::OS::isRunningAsAdmin()) {
    if (relaunched) {
      say(STDOUT_FILENO, "unelevated",
          "still not running as an administrator after the elevated relaunch; not relaunching "
          "again");
      return kExitNeedsAdministrator;
    }
    // The library runs this program again through pkexec with "/Start";
    // the relaunch keeps descriptors 0 to 2, so the channel goes along.
    const char* self[] = {argv[0], nullptr};
    if (!OVK::OS::LaunchElevatedAgentProcessAndStart(1, self)) {
      say(STDOUT_FILENO, "unelevated",
          "cannot start pkexec for the elevated relaunch: install it (Debian package pkexec), or "
          "run ovk-capture as root");
      return kExitNeedsAdministrator;
    }
    return kExitDone;
  }

  // Terminal signals reach only the user's process from here on; the core
  // ends with its channel.
  ::setsid();
  Channel channel(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  {
    const ovk::io::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (channel.fd() < 0 || !null)
      return kExitFailed;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      ::dup2(null.get(), fd);
  }

  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::signal(signal, SIG_IGN);
  // Never closed: the handler stays installed until the process has gone,
  // so its write end must stay the pipe's (non-blocking: a full pipe drops
  // the news, which it already holds).
  int stopPipe[2] = {-1, -1};
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    terminateEnd.publish(stopPipe[1]);
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }

  std::string error;
  const auto user = handOverTarget(0, std::getenv, error);
  if (!error.empty()) {
    ChannelMessage refused;
    refused.verb = "refused";
    refused.text = error;
    channel.send(refused, error);
    return kExitFailed;
  }
  return runCoreSession(channel, user, stopPipe[0], kFlightLifetimeSeconds);
}
