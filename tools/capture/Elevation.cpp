/*
 * Starts the program again through pkexec when it needs root, and afterwards gives files written
 * as root to the user who asked for the run. relaunchArguments builds the argument list that
 * relaunchElevatedAndWait passes on, and the first instance then only waits and returns the exit
 * status. In the elevated instance, handOverTarget finds the user from the environment, and
 * handOver changes the owner of the output folder's contents and the ZIP. The ownership walk works
 * relative to open folder descriptors and does not follow links inside the output folder.
 */
#include "Elevation.h"

#include "CaptureExitCodes.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

// pkexec's own exit statuses: the user dismissed the request, or it was not
// authorised (or pkexec failed).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
constexpr int kMaxDepth = 64;

// Null, empty, signed or non-digit text gives no id. The length limit keeps the sum small: ten
// digits cover 4294967294, the highest id accepted, while 4294967295 equals UINT_MAX and is
// refused below.
std::optional<unsigned long> parseId(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10)
    return std::nullopt;
  unsigned long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  // (uid_t)-1 means "no change" to chown.
  if (value >= UINT_MAX)
    return std::nullopt;
  return value;
}

// When the user has no entry or the lookup fails, the result is -1, which makes the chown calls
// leave the group as it is.
gid_t primaryGroup(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_gid;
  return static_cast<gid_t>(-1);
}

// Owns one descriptor and closes it on scope exit; -1 means none. Copying is deleted because two
// owners would close the same number twice. openParent assigns fd directly without closing an old
// value, so pass it an empty one.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

std::string failure(const std::string& what, const std::string& path) {
  return "cannot hand " + path + " over (" + what + "): " + std::strerror(errno);
}

// Hands over everything inside the open folder `dir` (shown as `path`).
bool handOverInside(int dir, const HandOverTarget& target, const std::string& path, int depth,
                    std::string& error) {
  // The top folder has depth 0, so folders down to depth 64 are listed. One at depth 65 already
  // has its new owner when it arrives here, but its contents are left alone.
  if (depth > kMaxDepth) {
    error = "cannot hand " + path + " over: folders nested too deep";
    return false;
  }
  // fdopendir takes over the descriptor it gets and closedir closes it, so the listing uses its
  // own one. `dir` stays open for the calls relative to it and still belongs to the caller.
  const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    error = failure("open", path);
    return false;
  }
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    error = failure("list", path);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    const std::string child = path + "/" + name;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = failure("stat", child);
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // If the entry became a link after the stat, O_NOFOLLOW makes this open fail. Changing the
      // owner through the descriptor ensures that the folder changed is the one then walked.
      Descriptor sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0 || ::fchown(sub.fd, target.uid, target.gid) != 0) {
        error = failure("folder", child);
        ok = false;
        continue;
      }
      // The call stands left of && so that it runs even after an earlier failure. One bad entry
      // does not stop the rest, and `error` keeps the latest failure.
      ok = handOverInside(sub.fd, target, child, depth + 1, error) && ok;
    } else if (::fchownat(dir, name.c_str(), target.uid, target.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      error = failure("file", child);
      ok = false;
    }
  }
  ::closedir(listing);
  return ok;
}

// The folder holding `path`, opened, and the last component of `path`.
// Components above the last are the user's own path and are followed.
bool openParent(const std::string& path, Descriptor& parent, std::string& name) {
  const std::filesystem::path value(path);
  name = value.filename().string();
  const std::string folder = value.parent_path().empty() ? "/" : value.parent_path().string();
  parent.fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A path ending in a slash has an empty last component and is reported as a failure.
  return parent.fd >= 0 && !name.empty();
}

} // namespace

// With directory /work, forwarded A=1, arguments "app x", commandIndex 0 and commandPath
// /usr/bin/app, the result is: --directory /work /Start --env A=1 /usr/bin/app x.
std::vector<std::string> relaunchArguments(const CaptureOptions& options,
                                           const std::string& workingDirectory,
                                           const std::string& commandPath,
                                           const std::vector<std::string>& forwarded) {
  std::vector<std::string> arguments{"--directory", workingDirectory, "/Start"};
  for (const auto& entry : forwarded) {
    arguments.push_back("--env");
    arguments.push_back(entry);
  }
  for (std::size_t i = 0; i < options.arguments.size(); ++i) {
    // commandIndex counts only when there is a command; otherwise an ordinary argument at that
    // position would be replaced.
    const bool program = !options.command.empty() && i == options.commandIndex;
    arguments.push_back(program && !commandPath.empty() ? commandPath : options.arguments[i]);
  }
  return arguments;
}

int relaunchElevatedAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  // The library starts the relaunch as a grandchild that nobody waits for;
  // as subreaper this process inherits it and can wait for it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "ovk-capture: cannot wait for an elevated relaunch here: %s\n",
                 std::strerror(errno));
    return kExitNeedsAdministrator;
  }
  // The pointers borrow from `program` and `arguments`, which must stay unchanged until the launch
  // call returns. The closing null is not part of the count passed.
  std::vector<const char*> argv{program.c_str()};
  for (const auto& argument : arguments)
    argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  std::fprintf(stderr, "ovk-capture: relaunching with administrator rights through pkexec\n");
  if (!OVK::OS::LaunchElevatedAgentProcessAndStart(static_cast<int>(argv.size() - 1),
                                                   argv.data())) {
    std::fprintf(stderr,
                 "ovk-capture: cannot start pkexec for the elevated relaunch: install it (Debian "
                 "package pkexec), or run ovk-capture as root\n");
    return kExitNeedsAdministrator;
  }
  // Every child of this process now descends from the relaunch; pkexec runs
  // the elevated instance in its own place, so the last status is its own.
  // A Ctrl-C reaches the elevated instance too (same terminal), which
  // cancels on its own; this one only waits.
  int result = 1;
  // Runs until waitpid reports that no child is left, so any other child of this process would be
  // waited for too, and the last one reaped sets the result.
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // Death by a signal becomes 128 plus its number, as in shells: SIGKILL (9) gives 137.
    result = WIFEXITED(status) ? WEXITSTATUS(status)
                               : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
  }
  if (result == kPkexecDismissed || result == kPkexecRefused) {
    std::fprintf(stderr,
                 "ovk-capture: the elevation was %s (pkexec exit status %d); run ovk-capture as "
                 "root instead\n",
                 result == kPkexecDismissed ? "dismissed" : "refused or failed", result);
    return kExitNeedsAdministrator;
  }
  return result;
}

std::optional<HandOverTarget>
handOverTarget(uid_t effectiveUid, const std::function<const char*(const char*)>& lookup) {
  if (effectiveUid != 0)
    return std::nullopt;
  // A missing or malformed PKEXEC_UID falls through to SUDO_UID, but a valid 0 ends the search,
  // since root needs no hand-over.
  if (const auto uid = parseId(lookup("PKEXEC_UID"))) {
    if (*uid == 0)
      return std::nullopt;
    return HandOverTarget{static_cast<uid_t>(*uid), primaryGroup(static_cast<uid_t>(*uid))};
  }
  if (const auto uid = parseId(lookup("SUDO_UID"))) {
    if (*uid == 0)
      return std::nullopt;
    const auto gid = parseId(lookup("SUDO_GID"));
    return HandOverTarget{static_cast<uid_t>(*uid),
                          gid ? static_cast<gid_t>(*gid) : primaryGroup(static_cast<uid_t>(*uid))};
  }
  return std::nullopt;
}

// If the folder itself cannot be opened or changed, the ZIP is not tried. Failures deeper inside
// only make the result false, and the ZIP still gets its turn.
bool handOver(const HandOverTarget& target, const std::string& folder, const std::string& zip,
              std::string& error) {
  bool ok = true;
  {
    Descriptor parent(-1);
    std::string name;
    if (!openParent(folder, parent, name)) {
      error = failure("open its parent", folder);
      return false;
    }
    Descriptor dir(
        ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0 || ::fchown(dir.fd, target.uid, target.gid) != 0) {
      error = failure("folder", folder);
      return false;
    }
    ok = handOverInside(dir.fd, target, folder, 0, error);
  }
  if (!zip.empty()) {
    Descriptor parent(-1);
    std::string name;
    if (!openParent(zip, parent, name) ||
        ::fchownat(parent.fd, name.c_str(), target.uid, target.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      error = failure("file", zip);
      ok = false;
    }
  }
  return ok;
}

} // namespace ovk::capture
