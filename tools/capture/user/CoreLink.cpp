/*
 * Starts the capture's core as a child that has one end of a socket pair as its standard input and
 * output, and keeps the other end as the channel. A core started as root stays a direct child
 * until the link is destroyed, whereas the unelevated starter of a relaunch is reaped within
 * start(). When the channel closes without an answer, whyNoAnswer() turns the wait statuses into a
 * message and an exit status.
 */
#include "user/CoreLink.h"

#include "cli/CaptureExitCodes.h"
#include "io/Interrupted.h"
#include "io/UniqueFd.h"
#include "process/RunOutcome.h"
#include "process/TrustedSearchPath.h"
#include "text/WideText.h"
#include "user/ElevationDiagnosis.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

// pkexec's own exit statuses: the user dismissed the request, or it was not
// authorised (or pkexec failed).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

std::string corePath() {
  const std::string self = ovk::text::utf8FromWide(OVK::OS::getExecutableFilePath());
  return (std::filesystem::path(self).parent_path() / kCoreFileName).string();
}

} // namespace

std::unique_ptr<CoreLink> CoreLink::start(Way way, std::string& error) {
  const std::string path = corePath();
  ovk::process::SpawnOptions options;
  options.program = path;
  options.argv = {path};
  ovk::io::UniqueFd programFd;
  if (way == Way::AsRoot) {
    // What root runs is the file checked here, by its descriptor.
    if (const std::string why = ovk::process::untrustedProgramPathReason(path); !why.empty()) {
      error = "the capture's root core " + path + " may not run as root: " + why;
      return nullptr;
    }
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, so it is the
    // S_ISREG test below that turns a link away.
    programFd.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
    // is refused.
    if (!programFd || ::fstat(programFd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != 0 || (info.st_mode & 022) != 0) {
      error = "the capture's root core " + path + " is missing or not root's alone" +
              (!programFd ? std::string(": ") + std::strerror(errno) : std::string());
      return nullptr;
    }
    options.programFd = programFd.get();
  } else if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    error = std::string("cannot wait for an elevated relaunch here: ") + std::strerror(errno);
    return nullptr;
  }
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("cannot make the channel to the capture's core: ") + std::strerror(errno);
    return nullptr;
  }
  ovk::io::UniqueFd ours(pair[0]);
  ovk::io::UniqueFd theirs(pair[1]);
  options.input = ovk::process::StreamTarget::descriptor(theirs.get());
  options.output = ovk::process::StreamTarget::descriptor(theirs.get());
  // An ignored signal stays ignored across exec, and SignalPipe ignores SIGPIPE, so the child is
  // given the default actions back.
  options.defaultSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
  auto core = ChildProcess::spawn(options, error);
  // While this process kept a copy of the child's end, the channel would not report end of file
  // after the core had gone.
  theirs.reset();
  programFd.reset();
  if (!core) {
    error = "cannot start the capture's core: " + error;
    return nullptr;
  }
  auto channel = std::make_unique<Channel>(ours.release());
  if (way == Way::ThroughRelaunch) {
    // The unelevated core ends as soon as pkexec runs; it fails only when
    // pkexec could not be started at all.
    const int status = core->wait();
    // Already reaped, so the destructor must find no child to wait for.
    core.reset();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "the elevation " + elevationFailure(probeElevation(), -1);
      return nullptr;
    }
  }
  return std::unique_ptr<CoreLink>(new CoreLink(way, std::move(channel), std::move(core)));
}

CoreLink::~CoreLink() {
  // Closed before the wait: a core that is still recording stops on the closed channel, so waiting
  // first could block without end.
  channel_.reset();
  if (core_)
    core_->wait();
}

std::string CoreLink::whyNoAnswer(int& status) {
  status = kExitFailed;
  if (way_ == Way::AsRoot) {
    const int ended = core_ ? core_->wait() : 0;
    return "the capture's root core ended without an answer (" +
           process::describeWaitStatus(ended) + ")";
  }
  // Every child of this process now descends from the relaunch; pkexec runs
  // the core in its own place, so the last status is the core's own.
  int result = -1;
  // Reaps children until waitpid() fails because none is left, each status replacing the one
  // before. An exit with 3 gives 3, an end by SIGTERM (15) gives 128 + 15 = 143, and with no child
  // to reap the result stays -1.
  for (;;) {
    int wait = 0;
    if (ovk::io::retryInterrupted([&] { return ::waitpid(-1, &wait, 0); }) < 0)
      break;
    result = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + (WIFSIGNALED(wait) ? WTERMSIG(wait) : 0);
  }
  if (result == kPkexecDismissed || result == kPkexecRefused) {
    status = kExitNeedsAdministrator;
    return "the elevation " + elevationFailure(probeElevation(), result);
  }
  // A value such as 143 becomes the tool's own exit status; results not handled here or above keep
  // kExitFailed.
  if (result > 128) {
    status = result;
    return "the elevated relaunch was interrupted";
  }
  return "the elevated relaunch ended without an answer (exit status " + std::to_string(result) +
         ")";
}

} // namespace ovk::capture
