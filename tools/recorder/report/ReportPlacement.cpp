#include "report/ReportPlacement.h"

#include "io/DescriptorIo.h"
#include "io/Interrupted.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <utility>

namespace ovk::recorder {

namespace {

std::string randomSuffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto fallback =
        static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
    std::memcpy(bytes, &fallback, std::min(sizeof bytes, sizeof fallback));
  }
  std::string suffix;
  for (const unsigned char byte : bytes)
    suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return suffix;
}

bool copyContents(int from, int to) {
  // copy_file_range shares or offloads where the filesystems can; plain
  // reads and writes where they cannot.
  for (;;) {
    const ssize_t n = io::retryInterrupted(
        [&] { return ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0); });
    if (n == 0)
      return true;
    if (n > 0)
      continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return false;
    break;
  }
  static char buffer[1 << 20];
  for (;;) {
    const ssize_t n = io::retryInterrupted([&] { return ::read(from, buffer, sizeof buffer); });
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (!io::writeAll(to, buffer, static_cast<std::size_t>(n)))
      return false;
  }
}

} // namespace

std::optional<Placement> Placement::plan(const std::string& finalPath, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(finalPath), ec);
  if (ec) {
    error = "cannot use the report path " + finalPath + ": " + ec.message();
    return std::nullopt;
  }
  const std::string name = absolute.filename().string();
  if (name.empty() || name == "." || name == "..") {
    error = "the report path " + finalPath + " names a folder, not a file";
    return std::nullopt;
  }
  const std::string folder = absolute.parent_path().string();
  // The caller's path is followed once, here; from now on the folder is the
  // one this descriptor holds.
  io::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    error = "the report's folder " + folder +
            (errno == ENOENT || errno == ENOTDIR ? std::string(" does not exist")
                                                 : ": " + std::string(std::strerror(errno)));
    return std::nullopt;
  }
  return inFolder(std::move(fd), folder, name, error);
}

std::optional<Placement> Placement::inFolder(io::UniqueFd folderFd, const std::string& folder,
                                             const std::string& name, std::string& error) {
  const std::string finalPath = folder + (folder == "/" ? "" : "/") + name;
  struct stat info {};
  if (::fstat(folderFd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "the report's folder " + folder + " does not exist";
    return std::nullopt;
  }
  // A name that is there already is replaced only when it is a plain file:
  // a device, a FIFO or a link left in its place is not a report.
  struct stat existing {};
  if (::fstatat(folderFd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      error = "the report path " + finalPath + " is a folder";
      return std::nullopt;
    }
    if (!S_ISREG(existing.st_mode)) {
      error = "the report path " + finalPath +
              " exists and is not a regular file (a link, a device or a FIFO); choose another";
      return std::nullopt;
    }
  }
  Placement placement;
  placement.folderFd_ = std::move(folderFd);
  placement.folder_ = folder;
  placement.finalName_ = name;
  placement.final_ = finalPath;
  placement.temporaryName_ = "." + name + "." + randomSuffix() + ".tmp";
  placement.temporary_ = folder + (folder == "/" ? "" : "/") + placement.temporaryName_;
  placement.folderOwner_ = info.st_uid;
  placement.folderGroup_ = info.st_gid;
  return placement;
}

std::optional<Placement> Placement::sibling(const std::string& suffix, std::string& error) const {
  io::UniqueFd fd(::fcntl(folderFd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    error = "cannot hold the report's folder " + folder_ + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return inFolder(std::move(fd), folder_, finalName_ + suffix, error);
}

int Placement::openFresh() const {
  // Made anew, never opened as found: in a folder that another user owns, a
  // name found there could be a link that user put in its place.
  ::unlinkat(folderFd_.get(), temporaryName_.c_str(), 0);
  return ::openat(folderFd_.get(), temporaryName_.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool Placement::create(std::string& error) {
  const io::UniqueFd fd(::openat(folderFd_.get(), temporaryName_.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = "cannot write in the report's folder " + folder_ + ": " + std::strerror(errno);
    return false;
  }
  return handOver(fd.get(), error);
}

bool Placement::handOver(int fd, std::string& error) const {
  // Only root can give a file away, and only an elevated recorder writes
  // into someone else's folder.
  if (::geteuid() != 0 || folderOwner_ == ::geteuid())
    return true;
  if (::fchown(fd, folderOwner_, folderGroup_) != 0) {
    error = "cannot hand " + final_ + " to the folder's owner: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Placement::renameIntoPlace(std::string& error) const {
  if (::renameat(folderFd_.get(), temporaryName_.c_str(), folderFd_.get(), finalName_.c_str()) !=
      0) {
    error = "cannot put " + final_ + " in place: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Placement::commitFile(const std::string& source, std::string& error) {
  // The source is the recorder's own, in its private spool.
  const io::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  // The data is already complete: renamed straight over the final name it
  // appears there whole, without a copy.
  struct stat sourceInfo {};
  struct stat folderInfo {};
  const bool sameFilesystem = ::fstat(in.get(), &sourceInfo) == 0 &&
                              ::fstat(folderFd_.get(), &folderInfo) == 0 &&
                              sourceInfo.st_dev == folderInfo.st_dev;
  if (sameFilesystem && handOver(in.get(), error) && ::fchmod(in.get(), 0600) == 0 &&
      ::renameat(AT_FDCWD, source.c_str(), folderFd_.get(), finalName_.c_str()) == 0) {
    discard();
    return true;
  }
  error.clear();
  io::UniqueFd out(openFresh());
  if (!out) {
    error = "cannot write " + temporary_ + ": " + std::strerror(errno);
    return false;
  }
  if (!copyContents(in.get(), out.get())) {
    error = "cannot copy the recording to " + temporary_ + ": " + std::strerror(errno);
    return false;
  }
  const bool handed = handOver(out.get(), error);
  // A written file's close is checked: a filesystem may report a failed
  // write only there.
  if (::close(out.release()) != 0 && error.empty())
    error = "cannot write " + temporary_ + ": " + std::strerror(errno);
  if (!handed || !error.empty())
    return false;
  return renameIntoPlace(error);
}

bool Placement::commitText(const std::string& text, std::string& error) {
  io::UniqueFd out(openFresh());
  if (!out) {
    error = "cannot write " + temporary_ + ": " + std::strerror(errno);
    return false;
  }
  bool ok = io::writeAll(out.get(), text);
  if (!ok)
    error = "cannot write " + temporary_ + ": " + std::strerror(errno);
  ok = ok && handOver(out.get(), error);
  // Checked, as in commitFile.
  if (::close(out.release()) != 0 && ok) {
    error = "cannot write " + temporary_ + ": " + std::strerror(errno);
    ok = false;
  }
  return ok && renameIntoPlace(error);
}

void Placement::discard() {
  ::unlinkat(folderFd_.get(), temporaryName_.c_str(), 0);
}

} // namespace ovk::recorder
