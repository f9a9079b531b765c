// Putting a finished file at the path a caller chose, all at once.
//
// A file is first made complete under a temporary name beside its final one,
// then renamed over it, so the final name never shows a half-written file.
// The temporary names are chosen before anything is created, so that the
// state file can list them first: a stop killed in between leaves only files
// the next cancel knows to remove.
//
// The folder is opened once, when the report is planned, and every file is
// made, renamed and handed over relative to that descriptor: an elevated
// recorder writing into a user's folder keeps writing into that folder even
// if the user swaps it, or a folder above it, for a link meanwhile. When the
// folder belongs to another user than the recorder's (as fstat on the held
// descriptor says), the placed files are handed to the folder's owner.
#pragma once

#include "io/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace ovk::recorder {

class Placement {
public:
  /// Opens the folder of `finalPath`, checks that the name is free or a
  /// regular file, and picks a temporary name beside it. Relative paths are
  /// taken from the current folder. Nothing, with `error` set, when the path
  /// cannot be used.
  static std::optional<Placement> plan(const std::string& finalPath, std::string& error);
  /// A placement for the name `finalPath()` + `suffix`, through the same held
  /// folder.
  std::optional<Placement> sibling(const std::string& suffix, std::string& error) const;

  Placement(Placement&& other) noexcept = default;
  Placement& operator=(Placement&& other) noexcept = default;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement() = default;

  /// Absolute, as the state file records them.
  const std::string& finalPath() const { return final_; }
  const std::string& temporaryPath() const { return temporary_; }
  /// Who owns the held folder, as fstat said when it was opened.
  uid_t folderOwner() const { return folderOwner_; }

  /// Creates the empty temporary file (0600); false, with `error` set, when
  /// the folder does not take it. Proves the folder writable before a stop
  /// ends perf.
  bool create(std::string& error);
  /// Moves `source` into place: a rename when it is on the same filesystem,
  /// otherwise a copy into the temporary file and a rename of that.
  bool commitFile(const std::string& source, std::string& error);
  /// Writes `text` to the temporary file and renames it into place.
  bool commitText(const std::string& text, std::string& error);
  /// Removes the temporary file if it is still there.
  void discard();

private:
  Placement() = default;
  static std::optional<Placement> inFolder(io::UniqueFd folderFd, const std::string& folder,
                                           const std::string& name, std::string& error);
  int openFresh() const;
  bool handOver(int fd, std::string& error) const;
  bool renameIntoPlace(std::string& error) const;
  io::UniqueFd folderFd_;
  std::string final_;
  std::string temporary_;
  std::string folder_;
  std::string finalName_;
  std::string temporaryName_;
  uid_t folderOwner_ = 0;
  gid_t folderGroup_ = 0;
};

} // namespace ovk::recorder
