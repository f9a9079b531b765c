/*
 * Does the text work of running a script by hand: it splits the "#!" line and builds the argument
 * vector around the interpreter. An empty interpreter_ marks a program that is no script.
 */
#include "process/CheckedProgram.h"

namespace ovk::process {

std::optional<InterpreterLine> parseInterpreterLine(const std::string& head) {
  if (head.compare(0, 2, "#!") != 0)
    return std::nullopt;
  const std::size_t end = head.find('\n');
  if (end == std::string::npos)
    return std::nullopt;
  const std::string line = head.substr(2, end - 2);
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < line.size() && isBlank(line[at]))
    ++at;
  const std::size_t nameEnd = [&] {
    std::size_t i = at;
    while (i < line.size() && !isBlank(line[i]))
      ++i;
    return i;
  }();
  if (nameEnd == at)
    return std::nullopt;
  InterpreterLine parsed;
  parsed.interpreter = line.substr(at, nameEnd - at);
  std::size_t first = nameEnd;
  while (first < line.size() && isBlank(line[first]))
    ++first;
  std::size_t last = line.size();
  while (last > first && isBlank(line[last - 1]))
    --last;
  // The rest stays one argument, inner blanks included: "#!/usr/bin/env a b" gives the interpreter
  // /usr/bin/env and the argument "a b".
  if (last > first)
    parsed.argument = line.substr(first, last - first);
  return parsed;
}

std::vector<std::string> CheckedProgram::argumentsFor(const std::vector<std::string>& argv) const {
  if (interpreter_.empty())
    return argv;
  std::vector<std::string> arguments{interpreter_};
  if (interpreterArgument_)
    arguments.push_back(*interpreterArgument_);
  arguments.push_back(path_);
  // The script's path stands in for argv[0]: {"x", "1"} under /bin/sh with "-e" becomes
  // {"/bin/sh", "-e", path_, "1"}. The size test covers an empty argv.
  if (argv.size() > 1)
    arguments.insert(arguments.end(), argv.begin() + 1, argv.end());
  return arguments;
}

} // namespace ovk::process
