/*
 * Starts child programs, owns them until they are reaped, and collects their output. A child comes
 * from one of the two start functions, which hand the process handle and any pipe ends to a
 * ChildProcess. Its status_ is filled once by reaping and then answers later calls, and signals
 * are sent only while it is empty. Captured runs drain both pipes under a deadline and an optional
 * cancel descriptor, then end or reap the child and turn its status into an outcome.
 */
#include "children/ChildProcess.h"

#include "io/Interrupted.h"
#include "process/ProgramLookup.h"
#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::capture {

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                Streams streams, std::string& error,
                                                const RunAs* as) {
  if (argv.empty()) {
    error = "no program given";
    return std::nullopt;
  }
  const auto program = ovk::process::findProgramOnPath(argv[0]);
  if (!program) {
    error = argv[0] + ": no such program";
    return std::nullopt;
  }
  ovk::process::SpawnOptions options;
  options.program = *program;
  options.argv = argv;
  // Without Capture these stay empty, and the child's streams keep the spawn options' defaults.
  ovk::io::UniqueFd outRead, outWrite, errRead, errWrite;
  if (streams == Streams::Capture) {
    if (!ovk::io::makePipe(outRead, outWrite) || !ovk::io::makePipe(errRead, errWrite)) {
      error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return std::nullopt;
    }
    options.input = ovk::process::StreamTarget::nullDevice();
    options.output = ovk::process::StreamTarget::descriptor(outWrite.get());
    options.errorOutput = ovk::process::StreamTarget::descriptor(errWrite.get());
  }
  // Descriptors the library or Qt opened without close-on-exec stay here
  // (closing all others is the default); the signals the tool catches or
  // ignores start with their default action.
  options.defaultSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
  if (as != nullptr) {
    options.credential = as->credential;
    options.environment = as->environment;
    options.workingDirectory = as->workingDirectory;
  }
  ovk::process::SpawnedProcess child;
  const int result = ovk::process::spawn(options, child);
  // The parent must drop its own write ends, or reading would not reach the end of the stream
  // after the child has gone.
  outWrite.reset();
  errWrite.reset();
  if (result != 0) {
    error = child.refusal.empty() ? argv[0] + ": " + std::strerror(result) : child.refusal;
    return std::nullopt;
  }
  return ChildProcess(child.pid, std::move(child.handle), std::move(outRead), std::move(errRead));
}

// Takes ready-made options and makes no pipes, so the object holds no output descriptors.
std::optional<ChildProcess> ChildProcess::spawn(const ovk::process::SpawnOptions& options,
                                                std::string& error) {
  ovk::process::SpawnedProcess child;
  if (const int result = ovk::process::spawn(options, child); result != 0) {
    error = options.program + ": " + std::strerror(result);
    return std::nullopt;
  }
  return ChildProcess(child.pid, std::move(child.handle), {}, {});
}

ChildProcess::ChildProcess(pid_t pid, ovk::process::ProcessHandle handle, ovk::io::UniqueFd output,
                           ovk::io::UniqueFd error)
    : pid_(pid), handle_(std::move(handle)), output_(std::move(output)), error_(std::move(error)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), handle_(std::move(other.handle_)), output_(std::move(other.output_)),
      error_(std::move(other.error_)), status_(other.status_) {
  // With pid_ at -1 the moved-from object's destructor neither kills nor reaps the child, which
  // now belongs to the new one.
  other.pid_ = -1;
}

// A child not yet reaped is killed and then waited for, so none outlives its object or stays a
// zombie. This can block until the kill has taken effect.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    handle_.kill();
    wait();
  }
}

void ChildProcess::sendSignal(int signal) {
  if (!status_)
    handle_.signal(signal);
}

int ChildProcess::wait() {
  if (status_)
    return *status_;
  const int status = handle_.reap();
  // A failed reap is stored as a normal exit with code 127 (127 << 8 = 32512), so callers get a
  // wait status they can decode.
  status_ = status < 0 ? W_EXITCODE(127, 0) : status;
  return *status_;
}

// Does not block; an empty result means that no status is there yet, and the caller may ask again.
std::optional<int> ChildProcess::tryReap() {
  if (status_)
    return status_;
  if (const auto status = handle_.tryReap())
    status_ = *status < 0 ? W_EXITCODE(127, 0) : *status;
  return status_;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (status_)
    return *status_;
  sendSignal(SIGTERM);
  // The grace is a deadline: a signal that interrupts the wait does not
  // start it again.
  if (!handle_.waitForExit(std::chrono::steady_clock::now() + grace))
    sendSignal(SIGKILL);
  // Reaps in both cases, whether the child ended within the grace or was killed after it.
  return wait();
}

CapturedRun runCaptured(const std::vector<std::string>& argv, int cancelFd,
                        std::chrono::milliseconds limit, const RunAs* as) {
  std::string error;
  auto child = ChildProcess::start(argv, ChildProcess::Streams::Capture, error, as);
  if (!child) {
    // A failed start has no outcome to convert; the reason goes to both error and errorOutput, so
    // a caller that shows just the error stream still has it.
    CapturedRun run;
    run.error = error;
    run.errorOutput = error;
    return run;
  }
  return collect(*child, cancelFd, limit);
}

CapturedRun collect(ChildProcess& childProcess, int cancelFd, std::chrono::milliseconds limit) {
  CapturedRun run;
  ChildProcess* child = &childProcess;
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int output = child->outputFd();
  int errors = child->errorFd();
  // Both pipes are drained until the child closes them; a child that fills
  // one while nobody reads would never end.
  while (output >= 0 || errors >= 0) {
    pollfd entries[3];
    nfds_t count = 0;
    // A finished stream has -1 here, which poll skips with revents 0. It keeps its slot, so the
    // cancel descriptor stays at index 2.
    entries[count++] = {output, POLLIN, 0};
    entries[count++] = {errors, POLLIN, 0};
    if (cancelFd >= 0)
      entries[count++] = {cancelFd, POLLIN, 0};
    // Worked out anew each turn, so neither steady output nor an interrupted poll extends the
    // limit. Less than one millisecond left rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      interrupted = true;
      break;
    }
    const int ready = ::poll(entries, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    // Looked at before the pipes, so a child that writes without pause cannot delay a cancel.
    // Nothing is read from cancelFd, so it stays readable for others.
    if (cancelFd >= 0 && (entries[2].revents & POLLIN) != 0) {
      interrupted = true;
      break;
    }
    for (nfds_t i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
      // the read of 0 bytes is what ends the stream.
      if (entries[i].fd < 0 || entries[i].revents == 0)
        continue;
      char buffer[16384];
      const ssize_t got =
          ovk::io::retryInterrupted([&] { return ::read(entries[i].fd, buffer, sizeof buffer); });
      int& fd = i == 0 ? output : errors;
      if (got <= 0) {
        // Just stops the polling; the descriptor itself still belongs to the ChildProcess.
        fd = -1;
        continue;
      }
      (i == 0 ? run.output : run.errorOutput).append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Assigns the RunOutcome part alone. An interrupted child gets SIGTERM and two seconds before
  // SIGKILL, beyond the caller's limit.
  static_cast<ovk::process::RunOutcome&>(run) = ovk::process::outcomeOfStatus(
      interrupted ? child->terminate(std::chrono::seconds(2)) : child->wait());
  run.interrupted = interrupted;
  return run;
}

} // namespace ovk::capture
