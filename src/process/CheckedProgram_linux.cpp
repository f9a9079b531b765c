/*
 * Resolves an absolute path one name at a time on open descriptors, checking owners and write
 * permission on the way. walkTo takes names from a queue, and a link's target is pushed onto its
 * front; Walk keeps the folders entered as a stack, so ".." is a pop. CheckedProgram::open then
 * reads the file's first bytes through the folder the walk ended in and, for a script, calls
 * itself for the interpreter and keeps that descriptor instead. Failures go through fail(), which
 * fills `why` and `error`.
 */
#include "process/CheckedProgram.h"

#include "io/Interrupted.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace ovk::process {
namespace {

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;
// The kernel reads no more of a "#!" line than this.
constexpr std::size_t kInterpreterLineBytes = 256;
// Write permission for the group as well as for others, so a group-writable file or folder counts
// as writable by someone besides root.
constexpr mode_t kOthersWrite = 0022;

// The folders walked so far, "/" first, each held open.
class Walk {
public:
  void enter(io::UniqueFd fd, std::string name) {
    folders_.push_back(std::move(fd));
    names_.push_back(std::move(name));
  }
  void up() {
    // "/" is never popped, just as ".." in "/" is "/" itself, so folder() has an entry once the
    // root was entered.
    if (folders_.size() <= 1)
      return;
    folders_.pop_back();
    names_.pop_back();
  }
  void backToRoot() {
    while (folders_.size() > 1)
      up();
  }
  int folder() const { return folders_.back().get(); }
  std::string path() const {
    // Starts at 1 because entry 0 is "/", entered with an empty name: {"", "usr", "bin"} gives
    // /usr/bin.
    std::string text;
    for (std::size_t i = 1; i < names_.size(); ++i)
      text += "/" + names_[i];
    return text.empty() ? "/" : text;
  }
  std::string pathOf(const std::string& name) const {
    const std::string folder = path();
    return folder + (folder == "/" ? "" : "/") + name;
  }

private:
  // Both vectors change together in enter() and up(), so index i means the same folder in each.
  std::vector<io::UniqueFd> folders_;
  std::vector<std::string> names_;
};

// Puts the names of `path` ahead of those still pending, in their order: with "c" pending,
// "a//./b" gives a, b, c. Empty names and "." are dropped; ".." stays in the queue for walkTo.
void pushFront(std::deque<std::string>& pending, const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    const std::string name =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!name.empty() && name != ".")
      names.push_back(name);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// Why an entry owned by `entryOwner` in the folder `folder` could be replaced
// by someone other than root, or empty.
std::string swappable(const struct stat& folder, uid_t entryOwner, const std::string& folderPath) {
  if (folder.st_uid != 0)
    return "the folder " + folderPath + " belongs to user " + std::to_string(folder.st_uid) +
           ", not root";
  // In a sticky folder such as /tmp only an entry's owner may rename it.
  if ((folder.st_mode & kOthersWrite) != 0 && !((folder.st_mode & S_ISVTX) != 0 && entryOwner == 0))
    return "others may write the folder " + folderPath;
  return {};
}

bool fail(std::string& why, int& error, int code, std::string text) {
  why = std::move(text);
  error = code;
  return false;
}

// Whether the walk's last entry, `info` of `resolved`, is what root may use:
// a folder only root may write (with `wantFolder`), else a regular file of
// root's that others may not write and that may be run.
bool acceptEnd(const std::string& path, const std::string& resolved, const struct stat& info,
               bool wantFolder, std::string& why, int& error) {
  if (wantFolder) {
    if (!S_ISDIR(info.st_mode))
      return fail(why, error, ENOTDIR, resolved + " is not a folder");
    // The sticky bit is no excuse here: a root-owned folder of mode 1777 may be passed on the way
    // to a root-owned entry, but it is refused as the end, since others could still add entries to
    // it.
    if (info.st_uid != 0 || (info.st_mode & kOthersWrite) != 0)
      return fail(why, error, EACCES, path + " is not root's alone");
    return true;
  }
  if (!S_ISREG(info.st_mode))
    return fail(why, error, EACCES, resolved + " is not a regular file");
  if (info.st_uid != 0 || (info.st_mode & kOthersWrite) != 0)
    return fail(why, error, EACCES,
                path + " may not run as root: " +
                    (info.st_uid != 0 ? "it belongs to user " + std::to_string(info.st_uid)
                                      : std::string("others may write it")));
  // One execute bit of any class is enough, which is also what the kernel asks when root executes
  // a file.
  if ((info.st_mode & 0111) == 0)
    return fail(why, error, EACCES, resolved + " is not executable");
  return true;
}

// Walks `path` from "/"; on success `file` is an O_PATH descriptor of the
// checked file, `resolved` its path without links, and `walk` holds its folder.
// With `wantFolder` the end must be a folder only root may write instead.
bool walkTo(const std::string& path, bool wantFolder, Walk& walk, io::UniqueFd& file,
            std::string& resolved, std::string& name, std::string& why, int& error) {
  if (path.empty() || path.front() != '/')
    return fail(why, error, EINVAL, path + ": a program root runs is named by an absolute path");
  io::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return fail(why, error, errno, std::string("cannot open /: ") + std::strerror(errno));
  walk.enter(std::move(root), "");
  struct stat rootInfo {};
  // "/" gets no sticky exception, unlike the folders judged by swappable().
  if (::fstat(walk.folder(), &rootInfo) != 0 || rootInfo.st_uid != 0 ||
      (rootInfo.st_mode & kOthersWrite))
    return fail(why, error, EACCES, "the folder / is not root's alone");
  std::deque<std::string> pending;
  pushFront(pending, path);
  int links = 0;
  while (!pending.empty()) {
    name = pending.front();
    pending.pop_front();
    // The stack holds real folders, because link targets are walked name by name. With /a a link
    // to /x/y, the path /a/../z therefore ends at /x/z.
    if (name == "..") {
      walk.up();
      continue;
    }
    // Read for each name looked up, because the verdict depends on the entry too: a sticky folder
    // passes for an entry of root's and fails for anyone else's.
    struct stat folderInfo {};
    if (::fstat(walk.folder(), &folderInfo) != 0)
      return fail(why, error, errno, "cannot read " + walk.path() + ": " + std::strerror(errno));
    // With O_PATH and O_NOFOLLOW a link is opened itself instead of its target. The checks below
    // and the later execution then concern the object opened here, even if the name is given to
    // another one meanwhile.
    io::UniqueFd fd(::openat(walk.folder(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
      return fail(why, error, errno, walk.pathOf(name) + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      const int code = errno;
      return fail(why, error, code, walk.pathOf(name) + ": " + std::strerror(code));
    }
    if (const std::string reason = swappable(folderInfo, info.st_uid, walk.path()); !reason.empty())
      return fail(why, error, EACCES, path + " may not run as root: " + reason);
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      // The empty name makes readlinkat read the link that fd refers to. A result that fills the
      // buffer may have been cut short, so it is refused.
      const ssize_t length = ::readlinkat(fd.get(), "", target, sizeof target);
      const int code = errno;
      fd.reset();
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return fail(why, error, length < 0 ? code : ENAMETOOLONG,
                    "cannot read the link " + walk.pathOf(name));
      // The count spans the whole walk, so a link that points to itself ends with ELOOP at its
      // 41st reading.
      if (++links > kMaxLinks)
        return fail(why, error, ELOOP, path + ": too many links");
      const std::string text(target, static_cast<std::size_t>(length));
      // A relative target goes on from the folder that holds the link, still the top of the walk.
      // With /usr/sbin a link to "bin" and "tool" pending, the queue becomes bin, tool.
      if (text.front() == '/')
        walk.backToRoot();
      pushFront(pending, text);
      continue;
    }
    if (!pending.empty()) {
      if (!S_ISDIR(info.st_mode))
        return fail(why, error, ENOTDIR, walk.pathOf(name) + " is not a folder");
      walk.enter(std::move(fd), name);
      continue;
    }
    // The walk still stands in the entry's folder and `name` is its last name; readHead needs this
    // pair to open the file again.
    resolved = walk.pathOf(name);
    if (!acceptEnd(path, resolved, info, wantFolder, why, error))
      return false;
    if (!wantFolder)
      file = std::move(fd);
    return true;
  }
  // Reached when the queue runs out without a last entry to judge, as for /usr/.. or a link to
  // "/".
  if (wantFolder)
    return fail(why, error, EACCES, path + ": a folder given by \"..\" is not searched");
  return fail(why, error, EISDIR, path + " is a folder");
}

// The file's first bytes, read through the folder the walk holds, from the
// very file checked.
bool readHead(const Walk& walk, const std::string& name, int file, std::string& head,
              std::string& why, int& error) {
  // An O_PATH descriptor cannot be read, so the file is opened again by name, and the device and
  // inode numbers below must match those of the checked one. O_NONBLOCK keeps the open from
  // waiting if a FIFO has taken the name.
  const io::UniqueFd fd(
      ::openat(walk.folder(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return fail(why, error, errno,
                "cannot read " + walk.pathOf(name) + ": " + std::strerror(errno));
  struct stat opened {};
  struct stat checked {};
  if (::fstat(fd.get(), &opened) != 0 || ::fstat(file, &checked) != 0 ||
      opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
    return fail(why, error, EACCES, walk.pathOf(name) + " changed while it was checked");
  char buffer[kInterpreterLineBytes];
  const ssize_t got =
      io::retryInterrupted([&] { return ::pread(fd.get(), buffer, sizeof buffer, 0); });
  const int code = errno;
  if (got < 0)
    return fail(why, error, code, "cannot read " + walk.pathOf(name) + ": " + std::strerror(code));
  head.assign(buffer, static_cast<std::size_t>(got));
  return true;
}

} // namespace

// Leaves -1 in `other`, so only the new object closes the descriptor.
CheckedProgram::CheckedProgram(CheckedProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      interpreter_(std::move(other.interpreter_)),
      interpreterArgument_(std::move(other.interpreterArgument_)) {}

CheckedProgram& CheckedProgram::operator=(CheckedProgram&& other) noexcept {
  if (this != &other) {
    io::closeDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    interpreter_ = std::move(other.interpreter_);
    interpreterArgument_ = std::move(other.interpreterArgument_);
  }
  return *this;
}

CheckedProgram::~CheckedProgram() {
  io::closeDescriptor(fd_);
}

std::optional<CheckedProgram> CheckedProgram::open(const std::string& path, std::string& why,
                                                   int& error) {
  Walk walk;
  io::UniqueFd file;
  std::string resolved;
  std::string name;
  if (!walkTo(path, false, walk, file, resolved, name, why, error))
    return std::nullopt;
  CheckedProgram program;
  // Owned by `program` from here on, so the early returns below close it through the destructor.
  program.fd_ = file.release();
  program.path_ = resolved;
  std::string head;
  if (!readHead(walk, name, program.fd_, head, why, error))
    return std::nullopt;
  if (head.compare(0, 2, "#!") != 0)
    return program;
  const auto line = parseInterpreterLine(head);
  // A line not ended within the bytes read yields nothing, so a long one is refused instead of
  // running a name cut short. The parser returns no empty interpreter, which front() relies on.
  if (!line || line->interpreter.front() != '/') {
    fail(why, error, ENOEXEC, resolved + ": its \"#!\" line names no absolute interpreter");
    return std::nullopt;
  }
  auto interpreter = open(line->interpreter, why, error);
  if (!interpreter)
    return std::nullopt;
  if (!interpreter->interpreter_.empty()) {
    fail(why, error, ELOOP,
         resolved + ": its interpreter " + line->interpreter + " is a script itself");
    return std::nullopt;
  }
  // The script's own descriptor goes now: only its checked path travels on.
  io::closeDescriptor(std::exchange(program.fd_, std::exchange(interpreter->fd_, -1)));
  // The name as the line gives it, links included, becomes the first argument, while the
  // descriptor executed is the one checked.
  program.interpreter_ = line->interpreter;
  program.interpreterArgument_ = line->argument;
  return program;
}

std::string untrustedFolderPathReason(const std::string& path) {
  Walk walk;
  io::UniqueFd file;
  std::string resolved;
  std::string name;
  std::string why;
  int error = 0;
  // walkTo finds no last entry in "/" and would refuse it, so the root is judged here.
  if (path == "/") {
    struct stat info {};
    return ::stat("/", &info) == 0 && info.st_uid == 0 && (info.st_mode & kOthersWrite) == 0
               ? std::string()
               : std::string("the folder / is not root's alone");
  }
  // The result can be dropped: each failure sets a non-empty `why`, and success leaves it empty.
  walkTo(path, true, walk, file, resolved, name, why, error);
  return why;
}

} // namespace ovk::process
