#include "state/StateDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace ovk::recorder {

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

} // namespace

std::vector<std::string> stateDirectoryCandidates(uid_t euid, const char* xdgRuntimeDir) {
  if (euid == 0)
    return {"/run/ovk-recorder"};
  std::vector<std::string> candidates;
  if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
    std::string base(xdgRuntimeDir);
    while (base.size() > 1 && base.back() == '/')
      base.pop_back();
    candidates.push_back(base + "/ovk-recorder");
  }
  candidates.push_back("/tmp/ovk-recorder-" + std::to_string(euid));
  return candidates;
}

std::vector<std::string> spoolDirectoryCandidates(uid_t euid, const char* xdgRuntimeDir) {
  // Root's data may be large and must not sit where another user could have
  // made the folder first (/tmp, /var/tmp) nor in memory (/run is a tmpfs);
  // only root may create in /var/lib. A user's data stays beside its state.
  if (euid == 0)
    return {"/var/lib/ovk-recorder"};
  return stateDirectoryCandidates(euid, xdgRuntimeDir);
}

std::optional<PrivateDirectory> PrivateDirectory::open(const std::string& path,
                                                       std::string& error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make the directory " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // O_NOFOLLOW: whoever put a symlink here does not get to choose where the
  // recorder keeps its state.
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int openErrno = errno;
  struct stat info {};
  // Someone else made it first (and may have closed it): say so, since
  // everything after this fails.
  const bool found = fd ? ::fstat(fd.get(), &info) == 0 : ::lstat(path.c_str(), &info) == 0;
  if (found && info.st_uid != ::geteuid()) {
    error = path + " belongs to another user (user " + std::to_string(info.st_uid) + ", not " +
            std::to_string(::geteuid()) +
            "): the recorder keeps its files only in a folder of its own; have it removed" +
            (::geteuid() == 0 ? "" : ", or set XDG_RUNTIME_DIR to your runtime folder");
    return std::nullopt;
  }
  if (!fd) {
    error =
        "cannot open the directory " + path + ": " +
        (openErrno == ELOOP || openErrno == ENOTDIR ? "it is not a directory (a symlink or a file)"
                                                    : std::strerror(openErrno));
    return std::nullopt;
  }
  if (!found || !S_ISDIR(info.st_mode)) {
    error = "cannot use " + path + ": it is not a directory";
    return std::nullopt;
  }
  if ((info.st_mode & 077) != 0) {
    error = "refusing to use " + path + ": others may use it (mode " + octal(info.st_mode) +
            "; remove it, or chmod 700 it)";
    return std::nullopt;
  }
  PrivateDirectory directory;
  directory.fd_ = std::move(fd);
  directory.path_ = path;
  return directory;
}

std::optional<PrivateDirectory>
PrivateDirectory::openFirst(const std::vector<std::string>& candidates, std::string& error) {
  for (const auto& candidate : candidates) {
    struct stat parent {};
    if (::stat(parentOf(candidate).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
      error = "the folder " + parentOf(candidate) + " does not exist";
      continue;
    }
    auto directory = open(candidate, error);
    if (directory)
      return directory;
  }
  return std::nullopt;
}

std::optional<StateLock> StateLock::acquire(const PrivateDirectory& directory,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::string& error) {
  io::UniqueFd fd(
      ::openat(directory.fd(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = "cannot open the lock in " + directory.path() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  using namespace std::chrono_literals;
  const auto announceAt = std::chrono::steady_clock::now() + 1s;
  bool announced = false;
  // flock has no time limit of its own; a short retry keeps the deadline
  // without a timer signal. The holder is another recorder command, which
  // takes at most the seconds perf needs to end (minutes for an archive).
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return StateLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = std::string("cannot lock the recorder's state: ") + std::strerror(errno);
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error = "another ovk-recorder command is still running (it holds " + directory.path() +
              "/lock); try again when it has finished";
      return std::nullopt;
    }
    if (!announced && now >= announceAt) {
      std::fputs("ovk-recorder: waiting for another ovk-recorder command to finish\n", stderr);
      announced = true;
    }
    std::this_thread::sleep_for(10ms);
  }
}

} // namespace ovk::recorder
