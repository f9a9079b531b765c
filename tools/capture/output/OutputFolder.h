// The output folder of a capture, held by one descriptor from the moment it
// is made to the end of the run.
//
// A root run writes into a folder that the asking user owns, so no name in
// it, and no name above it, is trusted after the folder is opened: files are
// made relative to the held descriptor with O_CREAT|O_EXCL|O_NOFOLLOW, a name
// already there is refused, and the library and the recorder are given the
// descriptor's /proc path, which leads to the same folder for every process
// of the run whatever is renamed meanwhile.
//
// Which rule opens it: O_DIRECTORY|O_NOFOLLOW, which refuses a link as the
// last part only. The parts above are the user's own path (a home reached
// through a link is common) and are followed once, at the open; what makes
// the folder acceptable is checked on the descriptor itself (its owner, its
// emptiness), so a swap above it can only lead to another folder of the
// same user's. openat2's RESOLVE_NO_SYMLINKS would refuse those homes and
// add nothing the owner check does not give.
//
// Main thread only.
#pragma once

#include "io/UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::capture {

class UserSide;

class OutputFolder {
public:
  /// Makes the folder `path` (absolute) as the asking user, so that the
  /// kernel refuses what that user may not do, or takes an existing one
  /// that is empty and belongs to that user (to root in a plain root run);
  /// then holds it. Nothing, with `error` set to one line, otherwise.
  static std::optional<OutputFolder> make(const std::string& path, const UserSide& user,
                                          std::string& error);
  /// Holds the existing folder `path` (absolute) when it belongs to that
  /// user, as make() checks it, whatever it holds: a folder the root core
  /// made and handed over whole. Nothing, with `error` set, otherwise.
  static std::optional<OutputFolder> open(const std::string& path, const UserSide& user,
                                          std::string& error);

  /// The root core's side: holds the folder whose descriptor `fd` the
  /// user's process sent (taken over, closed on failure), when it is a
  /// folder that `owner` owns. Nothing, with `error` set, otherwise.
  static std::optional<OutputFolder> adopt(int fd, uid_t owner, std::string& error);

  OutputFolder(OutputFolder&& other) noexcept = default;
  OutputFolder& operator=(OutputFolder&&) = delete;
  OutputFolder(const OutputFolder&) = delete;

  int fd() const { return fd_.get(); }
  /// Whether make() made the folder (rather than taking an empty one).
  bool madeHere() const { return madeHere_; }
  /// The path as the user gave it, for messages and for the user's programs.
  const std::string& path() const { return path_; }
  /// "/proc/PID/fd/N": the held folder, for this process and its root
  /// children, while this object lives.
  std::string heldPath() const;

  /// Makes `name` holding `text`, as this run's own file. False, with
  /// `error` set, when the name is taken or the write fails.
  bool writeNewFile(const std::string& name, const std::string& text, std::string& error);
  /// False once the folder has been removed (its descriptor then leads to a
  /// folder nothing can be made in).
  bool stillThere() const;
  /// The size of `name` when it is a plain file of one name; nothing for a
  /// missing name, a link, a second name or anything else.
  std::optional<std::uint64_t> plainFileSize(const std::string& name) const;
  /// Why `name` is not a plain file of one name, or empty when it is (or
  /// when it is missing).
  std::string unusualEntryReason(const std::string& name) const;
  /// Gives the files this run made here to `uid`:`gid`: each is opened
  /// without following links and changed only when it is still the very
  /// file this run made (same device and inode). False, with `error` set,
  /// when one could not be handed over.
  bool handOver(uid_t uid, gid_t gid, std::string& error) const;

private:
  OutputFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  struct Made {
    std::string name;
    dev_t device;
    ino_t inode;
  };
  ovk::io::UniqueFd fd_;
  std::string path_;
  std::vector<Made> made_;
  bool madeHere_ = false;
};

} // namespace ovk::capture
