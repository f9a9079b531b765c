// What a spawned child got, written as "key: value" lines to the descriptor
// given as argv[1] (its stdout when none), then exits with the code given as
// argv[2] (0 when none).
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <limits.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Returns the value of the first line that starts with `name`, which must include the colon. For
// "SigBlk:" the search for the value starts at index 7 and skips the tab, leaving the hex mask;
// "?" means no such line.
std::string statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0)
      return line.substr(line.find_first_not_of(" \t", std::strlen(name)));
  return "?";
}

std::string link(const std::string& path) {
  char target[PATH_MAX];
  // readlink does not terminate its result, so the string is built from the returned length.
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "-" : std::string(target, static_cast<std::size_t>(n));
}

} // namespace

int main(int argc, char** argv) {
  const int out = argc > 1 ? std::atoi(argv[1]) : 1;
  std::string report;
  // Listed before anything else is opened, so that the list shows what the child was given.
  DIR* fds = ::opendir("/proc/self/fd");
  std::string list;
  while (const dirent* entry = fds != nullptr ? ::readdir(fds) : nullptr) {
    // Skips "." and "..", and the descriptor that opendir itself uses for this listing.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds))
      continue;
    list += std::string(list.empty() ? "" : " ") + entry->d_name;
  }
  if (fds != nullptr)
    ::closedir(fds);
  report += "fds: " + list + "\n";
  for (int fd = 0; fd < 3; ++fd)
    report += "fd" + std::to_string(fd) + ": " + link("/proc/self/fd/" + std::to_string(fd)) + "\n";
  char cwd[PATH_MAX];
  report += std::string("cwd: ") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "-") + "\n";
  gid_t groups[64];
  // With more than 64 groups the call returns -1, the loop below does not run and the list stays
  // empty.
  const int count = ::getgroups(64, groups);
  std::string groupList;
  for (int i = 0; i < count; ++i)
    groupList += std::string(groupList.empty() ? "" : " ") + std::to_string(groups[i]);
  report += "uid: " + std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + "\n";
  report += "gid: " + std::to_string(::getgid()) + " " + std::to_string(::getegid()) + "\n";
  report += "groups: " + groupList + "\n";
  // A session's id is the pid of the process that created it, so the two are equal only in the
  // leader.
  report += std::string("session leader: ") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
  report += "blocked: " + statusField("SigBlk:") + "\n";
  report += "ignored: " + statusField("SigIgn:") + "\n";
  int deathSignal = 0;
  ::prctl(PR_GET_PDEATHSIG, &deathSignal);
  // Stays 0 when no parent-death signal is set.
  report += "pdeathsig: " + std::to_string(deathSignal) + "\n";
  const char* probe = std::getenv("OVK_PROBE");
  report += std::string("OVK_PROBE: ") + (probe != nullptr ? probe : "-") + "\n";
  report += std::string("HOME set: ") + (std::getenv("HOME") != nullptr ? "yes" : "no") + "\n";
  (void)!::write(out, report.data(), report.size());
  // The exit code is the caller's choice, so a test can recognise this child's own status.
  return argc > 2 ? std::atoi(argv[2]) : 0;
}
