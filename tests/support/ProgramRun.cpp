/*
 * Spawns a program with its output on two pipes and gathers both into strings. The constructor
 * starts it, readSome moves bytes from whichever pipe has some, and waitForError and finish loop
 * over readSome under a deadline. A failure to start is written to error as well, with pid_ left
 * at -1, so started() tells it from the program's own stderr. Once finish has reaped the child,
 * signals and the destructor leave the handle alone.
 */
#include "ProgramRun.h"

#include "io/Interrupted.h"
#include "process/RunOutcome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace ovk::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // With a change for PATH, the inherited PATH=/bin is dropped here and the loop below adds the
    // new value, or none for nullopt.
    if (changes.count(text.substr(0, text.find('='))) == 0)
      environment.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value)
      environment.push_back(name + "=" + *value);
  return environment;
}

} // namespace

ProgramRun::ProgramRun(const std::vector<std::string>& argv, const EnvironmentChanges& env,
                       const std::string& cwd, const std::optional<process::Credential>& as) {
  io::UniqueFd outWrite, errWrite;
  if (!io::makePipe(out_, outWrite) || !io::makePipe(err_, errWrite)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return;
  }
  process::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  options.environment = environmentWith(env);
  options.workingDirectory = cwd;
  options.input = process::StreamTarget::nullDevice();
  options.output = process::StreamTarget::descriptor(outWrite.get());
  options.errorOutput = process::StreamTarget::descriptor(errWrite.get());
  options.credential = as;
  // The test program's own descriptors stay out of what it runs.
  process::SpawnedProcess child;
  const int result = process::spawn(options, child);
  // While this process holds the write ends, the pipes never reach end of file, and finish would
  // read until its deadline.
  outWrite.reset();
  errWrite.reset();
  if (result != 0) {
    error = "cannot run " + argv[0] + ": " + std::strerror(result);
    return;
  }
  pid_ = child.pid;
  handle_ = std::move(child.handle);
}

ProgramRun::~ProgramRun() {
  if (started() && !reaped_) {
    handle_.kill();
    handle_.reap();
  }
}

void ProgramRun::signal(int number) const {
  if (!reaped_)
    handle_.signal(number);
}

void ProgramRun::kill() const {
  if (!reaped_)
    handle_.kill();
}

bool ProgramRun::waitForError(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Searching all of stderr finds text split across two reads; readSome drains stdout too, so a
  // full pipe cannot stall the program.
  while (error.find(text) == std::string::npos)
    if (!readSome(deadline))
      return false;
  return true;
}

int ProgramRun::finish(std::chrono::milliseconds limit) {
  if (!started())
    return -1;
  const auto deadline = Clock::now() + limit;
  while (readSome(deadline)) {
  }
  // Streams still open at the deadline, or a program that closed them and
  // goes on running, is ended there.
  const bool streamsOpen = out_ || err_;
  const process::RunOutcome outcome =
      process::waitUntilDone(handle_, streamsOpen ? Clock::now() : deadline);
  reaped_ = true;
  // A descendant still holding a pipe counts as a timeout too, even if the program itself has
  // exited.
  const bool timedOut = streamsOpen || outcome.interrupted;
  if (timedOut) {
    ADD_FAILURE() << "still running after " << limit.count() << " ms; stderr so far:\n" << error;
    error += "\n[killed: still running after the time limit]";
  }
  if (!timedOut)
    exitCode_ = outcome.exitCode;
  // SIGKILL, signal 9, gives 137; exitCode_ stays empty then, which tells it from a real exit with
  // 137.
  return outcome.exitCode ? *outcome.exitCode : 128 + outcome.signal;
}

bool ProgramRun::readSome(Clock::time_point deadline) {
  if (!out_ && !err_)
    return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Less than a millisecond left rounds to 0 and counts as passed; a negative timeout would make
  // poll wait without end.
  if (left <= 0)
    return false;
  pollfd entries[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  const int ready = ::poll(entries, 2, static_cast<int>(left));
  if (ready < 0)
    return errno == EINTR;
  for (int i = 0; i < 2; ++i) {
    if (entries[i].fd < 0 || entries[i].revents == 0)
      continue;
    char buffer[4096];
    const ssize_t got =
        io::retryInterrupted([&] { return ::read(entries[i].fd, buffer, sizeof buffer); });
    // Zero is end of file, a negative result an error; either closes the stream, and poll skips
    // its negative descriptor from then on.
    if (got <= 0) {
      (i == 0 ? out_ : err_).reset();
      continue;
    }
    (i == 0 ? output : error).append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

int runProgram(const std::vector<std::string>& argv, const EnvironmentChanges& env,
               const std::string& cwd, const std::optional<process::Credential>& as) {
  ProgramRun run(argv, env, cwd, as);
  return run.finish();
}

} // namespace ovk::test
