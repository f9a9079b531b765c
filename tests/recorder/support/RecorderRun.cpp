/*
 * Runs programs to their end for the recorder's tests and finds the perf processes that recorders
 * left behind. The search walks /proc and keeps only direct children of this process, so
 * becomeSubreaper must have been called before a recorder exits for its orphaned perf to be found.
 * Such children stay zombies until reapExitedChildren collects them.
 */
#include "RecorderRun.h"

#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::recorder::test {

std::string RunResult::describe() const {
  return "exit code " + std::to_string(code) + "\nstdout: " + out + "\nstderr: " + err;
}

RunResult finish(ProgramRun& program, std::chrono::milliseconds timeout) {
  RunResult result;
  program.finish(timeout);
  result.code = program.exitCode().value_or(-1);
  result.out = program.output;
  result.err = program.error;
  return result;
}

RunResult run(const std::vector<std::string>& argv, const EnvironmentChanges& env,
              std::chrono::milliseconds timeout) {
  ProgramRun program(argv, env);
  return finish(program, timeout);
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void burnCpu(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  // volatile keeps the compiler from dropping the additions.
  volatile unsigned long sink = 0;
  while (std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 10000; ++i)
      sink = sink + static_cast<unsigned long>(i);
}

void becomeSubreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void reapExitedChildren() {
  // Stops at 0, when the remaining children still run, and at -1, when there are none. It takes
  // any child's exit status, so a later waitpid for that child would fail.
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
    // Skips entries that are not wholly a number, such as "self" or "meminfo".
    if (end == entry->d_name || *end != '\0')
      continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (ovk::test::readFile(dir + "/comm").rfind("perf", 0) != 0)
      continue;
    // Only this process's own: a recorder's perf is adopted here once the
    // recorder that started it has exited. Another suite's recording on the
    // same machine is none of this test's business.
    const std::string stat = ovk::test::readFile(dir + "/stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. From "42 (a) b) S 7" this leaves " S 7": state S,
    // parent 7.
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
    const std::string cmdline = ovk::test::readFile(dir + "/cmdline");
    // The folder part must follow the recorder's name, as in "/tmp/ovk-recorder-1000/rec-1"; a
    // perf started by hand without such a path is passed over.
    const auto at = cmdline.find("ovk-recorder");
    if (at != std::string::npos && cmdline.find("/rec-", at) != std::string::npos)
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

} // namespace ovk::recorder::test
