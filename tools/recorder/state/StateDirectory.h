// The recorder's private directories and the lock that serialises it.
//
// Two directories per user: the state directory (small files: the record of
// the recording, the lock) in runtime storage, and the spool directory (perf's
// data, which may be large): for root on disk, for a user beside its state. Both are made 0700 and
// used only when they are real directories owned by this user and closed to everyone else; a
// symlink in their place is refused, never followed. Everything inside is reached relative to the
// directory's descriptor.
#pragma once

#include "io/UniqueFd.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ovk::recorder {

/// Where the state directory may be, best first: as root "/run/ovk-recorder";
/// otherwise "$XDG_RUNTIME_DIR/ovk-recorder" when that variable holds an
/// absolute path, then "/tmp/ovk-recorder-UID".
std::vector<std::string> stateDirectoryCandidates(uid_t euid, const char* xdgRuntimeDir);
/// Where the spool directory may be: "/var/lib/ovk-recorder" as root (on
/// disk, in a folder only root may create in); otherwise the state
/// directory's candidates, so that a user's recordings stay in that user's
/// runtime folder.
std::vector<std::string> spoolDirectoryCandidates(uid_t euid, const char* xdgRuntimeDir);

class PrivateDirectory {
public:
  PrivateDirectory() = default;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  PrivateDirectory(PrivateDirectory&& other) noexcept = default;
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept = default;
  ~PrivateDirectory() = default;

  /// Makes (0700) or opens `path` and checks it. Nothing, with `error` set,
  /// when it is not a directory, is a symlink, belongs to another user or is
  /// open to others. A missing parent directory is an error too.
  static std::optional<PrivateDirectory> open(const std::string& path, std::string& error);
  /// The first candidate whose parent exists; the error of the last one tried.
  static std::optional<PrivateDirectory> openFirst(const std::vector<std::string>& candidates,
                                                   std::string& error);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

private:
  io::UniqueFd fd_;
  std::string path_;
};

/// An exclusive lock on "lock" in the state directory, held until destroyed.
/// The descriptor is close-on-exec, so neither perf nor any other child keeps
/// the lock once this process is gone, however it ends.
class StateLock {
public:
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  StateLock(StateLock&& other) noexcept = default;
  ~StateLock() = default;

  /// Waits until the lock is free or `deadline` passes, saying on stderr once
  /// that it waits. Nothing, with `error` set, when it could not be taken.
  static std::optional<StateLock> acquire(const PrivateDirectory& directory,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::string& error);

private:
  explicit StateLock(io::UniqueFd fd) : fd_(std::move(fd)) {}
  io::UniqueFd fd_;
};

} // namespace ovk::recorder
