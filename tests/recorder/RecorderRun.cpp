/*
 * Runs programs with posix_spawn, collects both their output streams and their exit code within a
 * time limit, and finds out what perf can do and is doing on this machine. run() builds a Spawned
 * and calls finish(), which drains the two pipes and then reaps the child. pid_ links the two:
 * above zero it means a child still to be reaped, and finish() sets it to -1, so the destructor
 * kills and waits only where finish() has not run. liveRecorderPerfs() looks for direct children,
 * so becomeSubreaper() has to come before the recorder that leaves a perf behind exits.
 */
#include "RecorderRun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/perf_event.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ovk::recorder::test {

namespace {

// Reads to the end of the stream because files under /proc report a size of zero. A file that is
// gone, as when a process exits during a scan, gives an empty string.
std::string readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Inherited entries named in the changes are dropped first, so a new value never stands beside the
// old one. A name mapped to nullopt is dropped and not added again, which unsets it.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0)
      env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value)
      env.push_back(name + "=" + *value);
  return env;
}

} // namespace

std::string RunResult::describe() const {
  return "exit code " + std::to_string(code) + "\nstdout: " + out + "\nstderr: " + err;
}

Spawned::Spawned(const std::vector<std::string>& argv, const EnvironmentChanges& changes) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the program; the dup2 copies at 1 and 2 lose the
  // flag and stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    spawnError_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args)
    argp.push_back(a.data());
  argp.push_back(nullptr);
  auto env = environmentWith(changes);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const int r = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  // The write ends must be closed here as well, or the reads in finish() would never see end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (r != 0) {
    spawnError_ = std::string("cannot run ") + args[0] + ": " + std::strerror(r);
    pid_ = -1;
    return;
  }
  // A pidfd stays tied to this process, so a signal cannot reach another one that got the same
  // number later.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Spawned::~Spawned() {
  if (pid_ > 0) {
    kill();
    finish(std::chrono::seconds(10));
  }
  for (int fd : {pidfd_, out_, err_})
    if (fd >= 0)
      ::close(fd);
}

void Spawned::kill() {
  if (pidfd_ >= 0)
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

RunResult Spawned::finish(std::chrono::milliseconds timeout) {
  RunResult result;
  if (pid_ <= 0) {
    result.err = spawnError_;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill();
      result.err += "\n[killed: still running after the time limit]";
      break;
    }
    // A signal may interrupt the wait; the next round works out the remaining time afresh.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors. The pipe itself stays open in out_ or err_ until the
        // destructor closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (open > 0)
    kill();
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // An exit code counts only if both streams were read to their end: exit 3 gives 3, but a death
  // by signal or a passed deadline gives -1.
  result.code = WIFEXITED(status) && open == 0 ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& env,
              std::chrono::milliseconds timeout) {
  Spawned program(argv, env);
  return program.finish(timeout);
}

void becomeSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Takes any exited child, so call it only when no Spawned is waiting for its finish(), which would
// lose the exit status.
void reapExitedChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::vector<pid_t> liveRecorderPerfs() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0')
      continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (readSmall(dir + "/comm").rfind("perf", 0) != 0)
      continue;
    // Only this process's own: a recorder's perf is adopted here once the
    // recorder that started it has exited. Another suite's recording on the
    // same machine is none of this test's business.
    const std::string stat = readSmall(dir + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so fields are counted from
    // the last one: "812 (perf) S 400" leaves "S 400", parent 400.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid())
      continue;
    // A zombie has an empty command line: it is dead, only not yet reaped.
    const std::string cmdline = readSmall(dir + "/cmdline");
    const auto at = cmdline.find("ovk-recorder");
    if (at != std::string::npos && cmdline.find("/rec-", at) != std::string::npos)
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

std::string perfPath() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element means the current directory: "/usr/bin::/bin" tries "./perf" second.
    const std::string candidate = (dir.empty() ? "." : dir) + "/perf";
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::optional<std::string> whyPerfCannotRecord() {
  if (perfPath().empty())
    return "perf is not installed (linux-perf)";
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.disabled = 1;
  // Process -1 with CPU 0 asks for everything on that CPU, which needs more rights than watching
  // one's own process.
  const long fd = ::syscall(SYS_perf_event_open, &attr, -1, 0, -1, 0);
  if (fd < 0)
    return std::string("the kernel refuses a system-wide cpu-clock event to this user: ") +
           std::strerror(errno) + " (perf_event_paranoid is " +
           readSmall("/proc/sys/kernel/perf_event_paranoid") + ")";
  ::close(static_cast<int>(fd));
  return std::nullopt;
}

} // namespace ovk::recorder::test
