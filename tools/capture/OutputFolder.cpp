/*
 * Makes or adopts the folder a run writes into, then works through one open descriptor for it, so
 * that renaming or replacing the path later does not redirect the writes. make() checks the owner
 * and the emptiness on that descriptor before it gives out an object. writeNewFile() creates files
 * relative to it and notes each one's device and inode, and handOver() later changes the owner of
 * just those files, once the noted identity matches. The object owns the descriptor and closes it
 * at its end.
 */
#include "OutputFolder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ovk::capture {
namespace {

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// Opens "." anew because closedir() also closes the descriptor given to fdopendir(), and the
// caller still needs `fd`. A folder that cannot be opened for listing counts as not empty, so
// make() refuses it.
bool isEmptyFolder(int fd) {
  const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0)
    return false;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      empty = false;
  }
  ::closedir(listing);
  return empty;
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped, and an
// interrupted call is tried again. Empty text writes nothing and succeeds.
bool writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the folder as the user who will own it: the kernel then refuses a
// place that user could not make it in.
bool makeAsUser(const std::string& path, const UserSide& user, std::string& error, bool& existed) {
  existed = false;
  if (!user.elevated()) {
    if (::mkdir(path.c_str(), 0777) == 0)
      return true;
    // A name already taken is no failure here: make() opens whatever is there and judges it.
    existed = errno == EEXIST;
    if (!existed)
      error = "cannot make the output folder " + quoted(path) + ": " + std::strerror(errno);
    return existed;
  }
  struct stat before {};
  // lstat looks at the name itself, so even a link that leads nowhere counts as existing; the
  // O_NOFOLLOW open in make() then turns it away.
  existed = ::lstat(path.c_str(), &before) == 0;
  if (existed)
    return true;
  // The "--" ends mkdir's options, so a path that starts with a dash is still read as a path.
  const CapturedRun made = user.run({"mkdir", "--", path}, -1, std::chrono::seconds(30));
  if (made.status && *made.status == 0)
    return true;
  // Keeps the first line only. "mkdir: cannot create directory 'out': Permission denied" is cut
  // down to "Permission denied".
  std::string why = made.errorOutput.substr(0, made.errorOutput.find('\n'));
  // mkdir's own words lead with its name and the path; the cause is at the end.
  if (const auto colon = why.rfind(": "); colon != std::string::npos)
    why = why.substr(colon + 2);
  error = "cannot make the output folder " + quoted(path) + " as " + user.user()->name + ": " +
          (why.empty() ? std::string("mkdir failed") : why);
  return false;
}

} // namespace

std::optional<OutputFolder> OutputFolder::make(const std::string& path, const UserSide& user,
                                               std::string& error) {
  bool existed = false;
  if (!makeAsUser(path, user, error, existed))
    return std::nullopt;
  // The one time the path is resolved for use: a link as the last component or a plain file fails
  // here, and the checks below all ask this descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error =
        "cannot open the output folder " + quoted(path) + ": " +
        (errno == ELOOP || errno == ENOTDIR ? std::string("it is not a folder (a link or a file)")
                                            : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  // From here on `folder` owns the descriptor, so each early return below closes it.
  OutputFolder folder(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "the output folder " + quoted(path) + " is not a folder";
    return std::nullopt;
  }
  // Whoever owns the folder controls every name in it; only the user the
  // results are for (root, in a plain root run) may.
  if (info.st_uid != user.owner()) {
    const std::string whose =
        info.st_uid == 0 ? std::string("root") : "user " + std::to_string(info.st_uid);
    error = "the output folder " + quoted(path) + " belongs to " + whose + ", not to " +
            (user.elevated() ? user.user()->name : std::string("this user")) +
            ": choose a new folder with --output, or leave it out";
    return std::nullopt;
  }
  if (!isEmptyFolder(fd)) {
    error = "output folder " + quoted(path) +
            " is not empty: choose a new one with --output, or leave it out";
    return std::nullopt;
  }
  (void)existed;
  return folder;
}

// The source is left with -1, which the destructor skips; otherwise both objects would close the
// same descriptor.
OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      made_(std::move(other.made_)) {}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0)
    ::close(fd_);
}

// A path to the held folder for code that takes only paths. It names this process by number, not
// as "self", so it means the same folder in a child; it holds only while this object and this
// process live.
std::string OutputFolder::heldPath() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

bool OutputFolder::writeNewFile(const std::string& name, const std::string& text,
                                std::string& error) {
  // O_EXCL makes the call fail when the name exists in any form, a link included, so nothing is
  // overwritten or written through.
  const int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == EEXIST
                ? "cannot write " + name + ": " + quoted(path_) +
                      " already holds something of that name (" + unusualEntryReason(name) +
                      "); the output folder must hold only what this run writes"
                : "cannot write " + name + " in " + quoted(path_) + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  const bool written = writeAll(fd, text) && ::fstat(fd, &info) == 0;
  const int writeErrno = errno;
  // close() stands first in the condition, so the descriptor is released even when the writing
  // failed.
  if (::close(fd) != 0 || !written) {
    error = "cannot write " + name + " in " + quoted(path_) + ": " + std::strerror(writeErrno);
    return false;
  }
  // Reached only by a file written in full; handOver() goes by this list.
  made_.push_back({name, info.st_dev, info.st_ino});
  return true;
}

// A removed folder stays open through its descriptor, but its link count drops to zero.
bool OutputFolder::stillThere() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && info.st_nlink > 0;
}

// Gives a size only for a regular file with a single name; a link is looked at itself, not
// followed.
std::optional<std::uint64_t> OutputFolder::plainFileSize(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1)
    return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::string OutputFolder::unusualEntryReason(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
  // Asked before the regular-file test, which a link would also fail, so that the reason is the
  // more exact one.
  if (S_ISLNK(info.st_mode))
    return "a symbolic link";
  if (!S_ISREG(info.st_mode))
    return "not a regular file";
  if (info.st_nlink != 1)
    return "a file with another name (a hard link)";
  return {};
}

bool OutputFolder::handOver(uid_t uid, gid_t gid, std::string& error) const {
  bool ok = true;
  // One failure does not stop the loop: the remaining files are still handed over, and `error`
  // tells of the last failure.
  for (const auto& made : made_) {
    // O_NONBLOCK: whatever now has the name must not stall the open.
    const int fd = ::openat(fd_, made.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    // Device and inode together identify the file, so another file put under the same name fails
    // the comparison. fchown then acts on the very descriptor that was compared, whatever happens
    // to the name in between.
    const bool same = fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == made.device &&
                      info.st_ino == made.inode;
    if (!same || ::fchown(fd, uid, gid) != 0) {
      error =
          "cannot hand " + path_ + "/" + made.name + " over: " +
          (same ? std::strerror(errno) : std::string("it is no longer the file this run wrote"));
      ok = false;
    }
    if (fd >= 0)
      ::close(fd);
  }
  return ok;
}

} // namespace ovk::capture
