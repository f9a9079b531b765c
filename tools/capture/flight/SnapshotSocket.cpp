#include "flight/SnapshotSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ovk::capture {

namespace {

using ovk::io::UniqueFd;

constexpr int kAnswerWaitMs = 5000;

// The socket's address through the held folder, so that no name above it
// is followed again.
bool addressIn(int folderFd, const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The folder for a flight that runs as `uid`: root's /run/ovk-capture, or
// the user's own runtime folder.
std::string folderFor(uid_t uid) {
  if (uid == 0)
    return kSnapshotSocketFolder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return runtime;
  return "/tmp/ovk-capture-" + std::to_string(uid);
}

// `folder`, made if missing (0755 for root, else 0700); refused (nothing
// held) unless it belongs to `uid` and nobody else may write in it.
UniqueFd openFolder(const std::string& folder, uid_t uid, bool make, std::string& error) {
  if (make && ::mkdir(folder.c_str(), uid == 0 ? 0755 : 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + folder + ": " + std::strerror(errno);
    return {};
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    error = "cannot open " + folder + ": " + std::strerror(errno);
    return {};
  }
  if (info.st_uid != uid || (info.st_mode & 022) != 0) {
    error = folder + " belongs to another user or is writable by others";
    return {};
  }
  return fd;
}

// Asks the flight listening on `name` in the folder held as `folderFd`;
// the connected socket, or nothing.
UniqueFd connectIn(int folderFd, const std::string& name) {
  sockaddr_un address{};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && addressIn(folderFd, name, address) &&
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  return {};
}

// One send that never waits and never raises SIGPIPE: a peer that reads
// nothing, or has gone, must not hold up or end the flight. The answer is
// one short line, which an empty socket buffer takes whole.
void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

} // namespace

std::string snapshotSocketName(uid_t uid) {
  return "flight-" + std::to_string(uid) + ".sock";
}

std::optional<SnapshotSocket> SnapshotSocket::listen(uid_t owner, std::string& error) {
  const uid_t self = ::geteuid();
  UniqueFd folderFd = openFolder(folderFor(self), self, true, error);
  if (!folderFd)
    return std::nullopt;
  const std::string name = snapshotSocketName(owner);
  sockaddr_un address{};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || !addressIn(folderFd.get(), name, address)) {
    error = std::string("cannot make the snapshot socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // A name left by a flight that was killed is taken over; one that still
  // answers belongs to a flight that runs.
  struct stat info {};
  if (::fstatat(folderFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool live =
        S_ISSOCK(info.st_mode) && probe &&
        ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (live) {
      error =
          "another flight capture of this user is running (" + folderFor(self) + "/" + name + ")";
      return std::nullopt;
    }
    ::unlinkat(folderFd.get(), name.c_str(), 0);
  }
  // Anyone may connect; the credentials decide who is answered.
  const mode_t old = ::umask(0111);
  const bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(fd.get(), 8) != 0) {
    error = std::string("cannot listen on the snapshot socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  return SnapshotSocket(std::move(fd), std::move(folderFd), owner, name);
}

SnapshotSocket::~SnapshotSocket() {
  // A moved-from socket holds no folder: the name goes once, with its holder.
  if (folderFd_)
    ::unlinkat(folderFd_.get(), name_.c_str(), 0);
}

bool SnapshotSocket::accept(const std::string& answer, std::string& refused) {
  const UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!client)
    return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool known = ::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  const bool allowed = known && (peer.uid == owner_ || peer.uid == 0);
  // The request itself is one short line; anything else is no request.
  char request[16] = {};
  pollfd wait{client.get(), POLLIN, 0};
  const bool asked = allowed && ::poll(&wait, 1, 1000) == 1 &&
                     ::recv(client.get(), request, sizeof request - 1, 0) > 0 &&
                     std::strncmp(request, "snapshot\n", 9) == 0;
  if (!allowed) {
    refused = known ? "uid " + std::to_string(peer.uid) : "a peer without credentials";
    writeLine(client.get(), "refused: only the user who started this flight may take a snapshot");
  } else {
    writeLine(client.get(), asked ? answer : "refused: the request is the line \"snapshot\"");
  }
  return asked;
}

int requestSnapshot() {
  // The flight runs as this user, or as root for this user.
  const uid_t self = ::getuid();
  std::string error;
  UniqueFd fd;
  for (const uid_t folderOwner : {self, static_cast<uid_t>(0)}) {
    if (const UniqueFd folderFd = openFolder(folderFor(folderOwner), folderOwner, false, error))
      fd = connectIn(folderFd.get(), snapshotSocketName(self));
    if (fd || self == 0)
      break;
  }
  if (!fd) {
    std::fprintf(stderr, "ovk-capture: no flight capture of yours is running\n");
    return 1;
  }
  const char request[] = "snapshot\n";
  ssize_t ignored = ::send(fd.get(), request, sizeof request - 1, MSG_NOSIGNAL);
  (void)ignored;
  // Not readAll: the flight may be busy saving a bundle, and an answer that
  // does not come within the wait is "no answer", not a hang.
  std::string answer;
  pollfd wait{fd.get(), POLLIN, 0};
  char buffer[256];
  while (answer.find('\n') == std::string::npos && ::poll(&wait, 1, kAnswerWaitMs) == 1) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  answer = answer.substr(0, answer.find('\n'));
  std::printf("%s\n", answer.empty() ? "no answer" : answer.c_str());
  return answer.rfind("refused", 0) == 0 || answer.empty() ? 1 : 0;
}

} // namespace ovk::capture
