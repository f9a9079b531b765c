#include "ProgramRun.h"

#include "process/Spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ovk::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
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
                       const std::string& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return;
  }
  os::SpawnOptions options;
  options.program = argv.at(0);
  options.argv = argv;
  options.environment = environmentWith(env);
  options.workingDirectory = cwd;
  options.input = os::StreamTarget::nullDevice();
  options.output = os::StreamTarget::descriptor(out[1]);
  options.errorOutput = os::StreamTarget::descriptor(err[1]);
  // The test program's own descriptors stay out of what it runs.
  os::SpawnedProcess child;
  const int result = os::spawn(options, child);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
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
  for (const int fd : {out_, err_})
    if (fd >= 0)
      ::close(fd);
}

void ProgramRun::signal(int number) const {
  if (handle_.isOpen() && !reaped_)
    ::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_.native()), number, nullptr, 0);
}

void ProgramRun::kill() const {
  if (!reaped_)
    handle_.kill();
}

bool ProgramRun::waitForError(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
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
  if (out_ >= 0 || err_ >= 0) {
    ADD_FAILURE() << "still running after " << limit.count() << " ms; stderr so far:\n" << error;
    error += "\n[killed: still running after the time limit]";
    handle_.kill();
  }
  const int status = handle_.reap();
  const bool timedOut = out_ >= 0 || err_ >= 0;
  reaped_ = true;
  if (WIFEXITED(status) && !timedOut)
    exitCode_ = WEXITSTATUS(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ProgramRun::readSome(Clock::time_point deadline) {
  if (out_ < 0 && err_ < 0)
    return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0)
    return false;
  pollfd entries[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int ready = ::poll(entries, 2, static_cast<int>(left));
  if (ready < 0)
    return errno == EINTR;
  for (int i = 0; i < 2; ++i) {
    if (entries[i].fd < 0 || entries[i].revents == 0)
      continue;
    char buffer[4096];
    const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      ::close(entries[i].fd);
      (i == 0 ? out_ : err_) = -1;
      continue;
    }
    (i == 0 ? output : error).append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

int runProgram(const std::vector<std::string>& argv, const EnvironmentChanges& env) {
  ProgramRun run(argv, env);
  return run.finish();
}

} // namespace ovk::test
