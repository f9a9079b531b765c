/*
 * Takes ownership of an opened rescue folder, and hands out the reader and a write callback for
 * whichever folder is held.
 */
#include "run/ResultFolder.h"

#include "user/UserSide.h"

namespace ovk::capture {

std::optional<ResultFolder> ResultFolder::rescued(const std::string& path, const UserSide& user,
                                                  std::string& error) {
  std::optional<OutputFolder> folder = OutputFolder::open(path, user, error);
  if (!folder)
    return std::nullopt;
  // The folder goes on the heap so that folder_, which points to it, stays valid when the
  // ResultFolder is moved.
  return ResultFolder(std::make_unique<OutputFolder>(std::move(*folder)), user);
}

const RunAs* ResultFolder::reader() const {
  return user_->runAs();
}

std::function<bool(const std::string&, const std::string&)> ResultFolder::writer() {
  // The held folder stays where it is when this object moves.
  return [folder = folder_](const std::string& name, const std::string& text) {
    std::string ignored;
    return folder->writeNewFile(name, text, ignored);
  };
}

} // namespace ovk::capture
