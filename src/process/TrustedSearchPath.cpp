/*
 * Judges from owner and mode facts alone which search folders and program files root may use; the
 * facts come from the caller. Each check gives the first reason against, and an empty string means
 * accepted. The path filter keeps the accepted entries in their order.
 */
#include "process/TrustedSearchPath.h"

namespace ovk::process {
namespace {

// Octal write bits of group and others: mode 0775 leaves 0020 and is refused, 0755 leaves 0.
constexpr std::uint32_t kGroupOrOthersWrite = 0022;

std::string writableByOthers(const PathFacts& facts) {
  // Ownership counts even when the mode looks strict, because an owner can change the mode back.
  if (facts.owner != 0)
    return "it belongs to user " + std::to_string(facts.owner) + ", not root";
  if ((facts.mode & kGroupOrOthersWrite) != 0)
    return "others may write it";
  return {};
}

} // namespace

std::string untrustedSearchFolderReason(const std::string& entry,
                                        const std::optional<PathFacts>& facts) {
  if (entry.empty())
    return "an empty entry means the current folder";
  if (entry.front() != '/')
    return "a relative entry depends on the current folder";
  if (!facts)
    return "it does not exist";
  if (!facts->isFolder)
    return "it is not a folder";
  return writableByOthers(*facts);
}

std::string
trustedSearchPath(const std::string& searchPath,
                  const std::function<std::optional<PathFacts>(const std::string&)>& factsOf) {
  std::string trusted;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = searchPath.find(':', start);
    const std::string entry =
        searchPath.substr(start, end == std::string::npos ? end : end - start);
    // Facts are asked for absolute entries only; the others are refused by their spelling before
    // the facts are read.
    const bool absolute = !entry.empty() && entry.front() == '/';
    if (untrustedSearchFolderReason(entry, absolute ? factsOf(entry) : std::nullopt).empty())
      trusted += (trusted.empty() ? "" : ":") + entry;
    if (end == std::string::npos)
      return trusted;
    start = end + 1;
  }
}

std::string untrustedProgramReason(const std::optional<PathFacts>& file,
                                   const std::optional<PathFacts>& folder) {
  if (!file || !file->isFile)
    return "it is not a file";
  if (const std::string reason = writableByOthers(*file); !reason.empty())
    return reason;
  // The folder counts as well as the file: whoever may write it could put another file under the
  // same name.
  if (!folder || !folder->isFolder)
    return "its folder does not exist";
  if (const std::string reason = writableByOthers(*folder); !reason.empty())
    return "its folder: " + reason;
  return {};
}

} // namespace ovk::process
