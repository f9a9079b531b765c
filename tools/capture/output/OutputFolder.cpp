/*
 * Works on one output folder through a descriptor held for the object's life, so names are looked
 * up in that folder and not again from its path. Files written here are recorded with their device
 * and inode, and the later change of owner compares those before it touches anything. The stored
 * path serves the messages.
 */
#include "output/OutputFolder.h"

#include "io/DescriptorIo.h"
#include "text/Quoted.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ovk::capture {

// The descriptor passed in is closed on success and failure alike; the result owns the newly
// opened one. The owner is read from that new descriptor, after the type check.
std::optional<OutputFolder> OutputFolder::adopt(int fd, uid_t owner, std::string& error) {
  // Opened again through the descriptor, whatever it was opened as (a path
  // descriptor, say), so that it can be read and written below.
  ovk::io::UniqueFd held(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ovk::io::closeDescriptor(fd);
  struct stat info {};
  if (!held || ::fstat(held.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "the output folder the capture was given is not a folder";
    return std::nullopt;
  }
  OutputFolder folder(held.release(), "the output folder");
  if (info.st_uid != owner) {
    error = "the output folder the capture was given belongs to uid " +
            std::to_string(info.st_uid) + ", not to the user it works for (uid " +
            std::to_string(owner) + ")";
    return std::nullopt;
  }
  return folder;
}

// Names this process by number, since "self" in another process would lead to that process's own
// descriptors: process 4100 holding descriptor 7 gives /proc/4100/fd/7.
std::string OutputFolder::heldPath() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get());
}

bool OutputFolder::writeNewFile(const std::string& name, const std::string& text,
                                std::string& error) {
  ovk::io::UniqueFd fd(::openat(fd_.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    error = errno == EEXIST
                ? "cannot write " + name + ": " + ovk::text::singleQuoted(path_) +
                      " already holds something of that name (" + unusualEntryReason(name) +
                      "); the output folder must hold only what this run writes"
                : "cannot write " + name + " in " + ovk::text::singleQuoted(path_) + ": " +
                      std::strerror(errno);
    return false;
  }
  struct stat info {};
  const bool written = ovk::io::writeAll(fd.get(), text) && ::fstat(fd.get(), &info) == 0;
  // Kept before the close, which may change errno. The close stands first in the test below so
  // that it runs even after a failed write.
  const int writeErrno = errno;
  if (!fd.close() || !written) {
    error = "cannot write " + name + " in " + ovk::text::singleQuoted(path_) + ": " +
            std::strerror(writeErrno);
    return false;
  }
  // Reached after a complete write and close, so handOver does not consider a file that failed
  // halfway.
  made_.push_back({name, info.st_dev, info.st_ino});
  return true;
}

bool OutputFolder::stillThere() const {
  struct stat info {};
  // A removed folder can still be examined through its open descriptor, so a link count of zero is
  // what shows the removal.
  return ::fstat(fd_.get(), &info) == 0 && info.st_nlink > 0;
}

std::optional<std::uint64_t> OutputFolder::plainFileSize(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode) || info.st_nlink != 1)
    return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::string OutputFolder::unusualEntryReason(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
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
  for (const auto& made : made_) {
    // O_NONBLOCK: whatever now has the name must not stall the open.
    const ovk::io::UniqueFd fd(
        ::openat(fd_.get(), made.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    const bool same = fd && ::fstat(fd.get(), &info) == 0 && info.st_dev == made.device &&
                      info.st_ino == made.inode;
    // The owner is changed through the descriptor just compared, so a rename after the comparison
    // cannot redirect it. A failure does not stop the loop: the other files are still handed over,
    // and the error text is that of the last failure.
    if (!same || ::fchown(fd.get(), uid, gid) != 0) {
      error =
          "cannot hand " + path_ + "/" + made.name + " over: " +
          (same ? std::strerror(errno) : std::string("it is no longer the file this run wrote"));
      ok = false;
    }
  }
  return ok;
}

} // namespace ovk::capture
