// OutputFolder::make: the user's side, which makes the folder as the user
// (the root core only adopts a folder it is sent, OutputFolder.cpp).
#include "output/OutputFolder.h"

#include "io/UniqueFd.h"
#include "text/Quoted.h"
#include "user/UserSide.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

bool isEmptyFolder(int fd) {
  ovk::io::UniqueFd listFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listFd)
    return false;
  DIR* listing = ::fdopendir(listFd.get());
  if (listing == nullptr)
    return false;
  listFd.release(); // closedir closes it
  bool empty = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      empty = false;
  }
  ::closedir(listing);
  return empty;
}

// Makes the folder as the user who will own it: the kernel then refuses a
// place that user could not make it in.
bool makeAsUser(const std::string& path, const UserSide& user, std::string& error, bool& existed) {
  existed = false;
  if (!user.elevated()) {
    if (::mkdir(path.c_str(), 0777) == 0)
      return true;
    existed = errno == EEXIST;
    if (!existed)
      error = "cannot make the output folder " + ovk::text::singleQuoted(path) + ": " +
              std::strerror(errno);
    return existed;
  }
  struct stat before {};
  existed = ::lstat(path.c_str(), &before) == 0;
  if (existed)
    return true;
  const CapturedRun made = user.run({"mkdir", "--", path}, -1, std::chrono::seconds(30));
  if (made.exitCode == 0)
    return true;
  std::string why = made.errorOutput.substr(0, made.errorOutput.find('\n'));
  // mkdir's own words lead with its name and the path; the cause is at the end.
  if (const auto colon = why.rfind(": "); colon != std::string::npos)
    why = why.substr(colon + 2);
  error = "cannot make the output folder " + ovk::text::singleQuoted(path) + " as " +
          user.user()->name + ": " + (why.empty() ? std::string("mkdir failed") : why);
  return false;
}

} // namespace

std::optional<OutputFolder> OutputFolder::make(const std::string& path, const UserSide& user,
                                               std::string& error) {
  bool existed = false;
  if (!makeAsUser(path, user, error, existed))
    return std::nullopt;
  std::optional<OutputFolder> folder = open(path, user, error);
  if (!folder)
    return std::nullopt;
  if (!isEmptyFolder(folder->fd())) {
    error = "output folder " + ovk::text::singleQuoted(path) +
            " is not empty: choose a new one with --output, or leave it out";
    return std::nullopt;
  }
  folder->madeHere_ = !existed;
  return folder;
}

std::optional<OutputFolder> OutputFolder::open(const std::string& path, const UserSide& user,
                                               std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error =
        "cannot open the output folder " + ovk::text::singleQuoted(path) + ": " +
        (errno == ELOOP || errno == ENOTDIR ? std::string("it is not a folder (a link or a file)")
                                            : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  OutputFolder folder(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "the output folder " + ovk::text::singleQuoted(path) + " is not a folder";
    return std::nullopt;
  }
  // Whoever owns the folder controls every name in it; only the user the
  // results are for (root, in a plain root run) may.
  if (info.st_uid != user.owner()) {
    const std::string whose =
        info.st_uid == 0 ? std::string("root") : "user " + std::to_string(info.st_uid);
    error = "the output folder " + ovk::text::singleQuoted(path) + " belongs to " + whose +
            ", not to " + (user.elevated() ? user.user()->name : std::string("this user")) +
            ": choose a new folder with --output, or leave it out";
    return std::nullopt;
  }
  return folder;
}

} // namespace ovk::capture
