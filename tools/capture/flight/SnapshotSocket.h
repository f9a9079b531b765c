// "ovk-capture --snapshot" from another terminal: a local socket on which a
// flight capture takes snapshot requests from the user who started it.
//
// A flight that runs as the user keeps the socket in the user's own runtime
// folder ($XDG_RUNTIME_DIR, else /tmp/ovk-capture-UID, 0700 and the user's);
// one that runs as root in /run/ovk-capture (root's, 0755). The socket is
// named after the uid the flight works for; each request is checked by the
// peer's credentials (SO_PEERCRED): only that user (and root) is answered.
// The request is one line, "snapshot", and the answer one line.
#pragma once

#include "io/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace ovk::capture {

/// Root's folder for the sockets of flights that run as root.
inline constexpr const char* kSnapshotSocketFolder = "/run/ovk-capture";
std::string snapshotSocketName(uid_t uid);

class SnapshotSocket {
public:
  /// Listens for `owner`'s requests. Nothing, with `error` set, when the
  /// folder is not root's alone or another flight of this user listens.
  static std::optional<SnapshotSocket> listen(uid_t owner, std::string& error);
  /// The moved-from socket holds nothing and leaves the name alone.
  SnapshotSocket(SnapshotSocket&& other) noexcept = default;
  SnapshotSocket& operator=(SnapshotSocket&&) = delete;
  SnapshotSocket(const SnapshotSocket&) = delete;
  /// Removes the socket's name.
  ~SnapshotSocket();

  /// Readable when a request may be waiting; for poll.
  int fd() const { return fd_.get(); }
  /// Takes one connection without blocking. True when it was a request of
  /// the owner's (or root's): it is answered with `answer`; anyone else is
  /// told no, and `refused` says who it was.
  bool accept(const std::string& answer, std::string& refused);

private:
  SnapshotSocket(ovk::io::UniqueFd fd, ovk::io::UniqueFd folderFd, uid_t owner, std::string name)
      : fd_(std::move(fd)), folderFd_(std::move(folderFd)), owner_(owner), name_(std::move(name)) {}
  ovk::io::UniqueFd fd_;
  // The folder the name was bound in; held so that the name is removed
  // there even if the folder's path has been replaced since.
  ovk::io::UniqueFd folderFd_;
  uid_t owner_ = 0;
  std::string name_;
};

/// The client: asks the flight of the calling user for a snapshot and
/// returns the exit status (0 asked; 1 no flight listens, or it refused),
/// printing its answer.
int requestSnapshot();

} // namespace ovk::capture
