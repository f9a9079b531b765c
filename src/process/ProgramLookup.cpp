/*
 * Turns a program name into a path to run by string work alone, leaving the test of each candidate
 * to the caller's predicate. The full name is tried through the whole search path first. Only when
 * that fails is a trailing ".exe" dropped and the search repeated, so "7za.exe" in the last folder
 * wins over "7za" in the first.
 */
#include "process/ProgramLookup.h"

namespace ovk::process {
namespace {

std::optional<std::string> findExact(const std::string& program, const std::string& searchPath,
                                     const std::function<bool(const std::string&)>& isExecutable) {
  if (program.empty())
    return std::nullopt;
  if (program.find('/') != std::string::npos)
    return isExecutable(program) ? std::optional<std::string>(program) : std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = searchPath.find(':', start);
    // An npos count takes the rest of the string, so the last entry needs no closing colon.
    // "/usr/bin:" tries /usr/bin first, then an empty entry, which becomes "./".
    std::string dir = searchPath.substr(start, end == std::string::npos ? end : end - start);
    const std::string candidate =
        dir.empty() ? "./" + program : dir + (dir.back() == '/' ? "" : "/") + program;
    if (isExecutable(candidate))
      return candidate;
    if (end == std::string::npos)
      return std::nullopt;
    start = end + 1;
  }
}

bool endsWithExe(const std::string& name) {
  if (name.size() < 4)
    return false;
  std::string tail = name.substr(name.size() - 4);
  // Folds ASCII letters only, so "7ZA.EXE" matches whatever the locale.
  for (char& c : tail)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

} // namespace

std::optional<std::string>
findProgram(const std::string& program, const std::string& searchPath,
            const std::function<bool(const std::string&)>& isExecutable) {
  if (auto found = findExact(program, searchPath, isExecutable))
    return found;
  if (!endsWithExe(program))
    return std::nullopt;
  const std::string stem = program.substr(0, program.size() - 4);
  // "dir/.exe" has no name left to fall back to.
  if (stem.empty() || stem.back() == '/')
    return std::nullopt;
  return findExact(stem, searchPath, isExecutable);
}

} // namespace ovk::process
