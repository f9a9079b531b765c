/*
 * Answers questions about the test's own process mostly from Linux's /proc, read afresh on each
 * call, so counts taken before and after a step can be compared.
 */
#include "PlatformExpectations.h"
#include "TestSupport.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace ovk::test {

const PlatformExpectations& platform() {
  static const PlatformExpectations expectations{"\n", L'/', false};
  return expectations;
}

long processId() {
  return ::getpid();
}

void setEnv(const char* name, const char* value) {
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

fs::path ownFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

void killProcess(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    // The iterator's own open descriptor on the folder is counted too, so compare two counts
    // rather than trust one.
    ++n;
  }
  return n;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  // statm counts in pages: 500 resident pages of 4096 bytes give 2048000.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<long> childProcesses() {
  std::vector<long> children;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // The parent's pid is the fourth field, after the name in parentheses
    // (which may itself hold spaces and parentheses).
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    // A process that ended since the listing reads as empty text and is passed over; an unreaped
    // one still has its stat and counts.
    if (close == std::string::npos)
      continue;
    // From "12 (a) b) S 7", this leaves " S 7": state S, parent 7.
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self)
      children.push_back(std::atol(name.c_str()));
  }
  return children;
}

} // namespace ovk::test
