// Where a capture's results are: the folder its report lies in, whichever
// folder that is. The output folder (or a flight's bundle) is held from its
// making; a report the root core had to rescue lies in a folder the core made
// and handed over whole, which is held the same way from the moment the core
// names it. Every stage makes its files, names the folder and has it read
// through this one type, so that no stage asks which folder it has.
//
// Main thread only.
#pragma once

#include "children/ChildProcess.h"
#include "output/OutputFolder.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovk::capture {

class UserSide;

class ResultFolder {
public:
  /// The folder `held` (the output folder, a bundle's), which must outlive
  /// this object, for `user`, who must too.
  ResultFolder(OutputFolder& held, const UserSide& user) : folder_(&held), user_(&user) {}
  /// The rescue folder `path` that the core placed the report in and handed
  /// over, held from now on. Nothing, with `error` set, when it is not a
  /// folder of the user's.
  static std::optional<ResultFolder> rescued(const std::string& path, const UserSide& user,
                                             std::string& error);

  /// The path as the user reads it: for messages, the ZIP and perf.
  const std::string& path() const { return folder_->path(); }
  /// The path of `name` in the folder.
  std::string pathOf(const std::string& name) const { return path() + "/" + name; }
  /// Where this process reads the folder's own files (the recorder's
  /// notes): the held descriptor's /proc path, which no rename or link can
  /// swap.
  std::string heldPath() const { return folder_->heldPath(); }
  /// Who reads the report in it (perf script): the asking user; null for a
  /// plain run, whose reader is this process.
  const RunAs* reader() const;
  /// Makes `name` holding `text`, as this run's own file, through the held
  /// descriptor: a name already taken is refused, no link is followed.
  /// False, with `error` set, when the name is taken or the write fails.
  bool writeNewFile(const std::string& name, const std::string& text, std::string& error) {
    return folder_->writeNewFile(name, text, error);
  }
  /// writeNewFile() for the writers that only say whether it worked.
  std::function<bool(const std::string& name, const std::string& text)> writer();

private:
  ResultFolder(std::unique_ptr<OutputFolder> own, const UserSide& user)
      : own_(std::move(own)), folder_(own_.get()), user_(&user) {}

  // The rescue folder, held by this object; empty for a held one.
  std::unique_ptr<OutputFolder> own_;
  OutputFolder* folder_;
  const UserSide* user_;
};

} // namespace ovk::capture
