// A program that root runs, opened once where it lies and checked there.
//
// A path checked by name and then executed by name again can be changed in
// between by anyone who may write one of its folders, or swap a link on the
// way. As root a program is therefore opened one name at a time from "/",
// every step through a descriptor and without following a link blindly: each
// folder on the way must be root's and writable by nobody else (or, like
// /tmp, sticky while the entry in it is root's), each link found is read and
// its target walked the same way, and the file must be a root-owned regular
// file nobody else may write. What is executed is the descriptor that was
// checked (execveat with AT_EMPTY_PATH).
//
// A "#!" script cannot run from a close-on-exec descriptor (the kernel hands
// its interpreter /dev/fd/N, closed by then), and an inheritable one would
// leave the script open in whatever it runs. A script is therefore run the
// way the kernel would run it, by hand: its interpreter, itself checked and
// executed by descriptor, gets the script's checked path, a path with no link
// left in it, whose every folder only root may change. No descriptor to the
// script stays open.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovk::process {

class CheckedProgram {
public:
  CheckedProgram() = default;
  CheckedProgram(CheckedProgram&& other) noexcept;
  CheckedProgram& operator=(CheckedProgram&& other) noexcept;
  CheckedProgram(const CheckedProgram&) = delete;
  CheckedProgram& operator=(const CheckedProgram&) = delete;
  ~CheckedProgram();

  /// Opens and checks `path` (absolute). Nothing, with `why` saying which
  /// step failed and `error` its errno (EACCES for a step that is not
  /// root's alone), when it may not run as root. Blocks on one open and stat
  /// per name on the way; any thread.
  static std::optional<CheckedProgram> open(const std::string& path, std::string& why, int& error);

  /// The descriptor to execute (the interpreter's, for a script); owned.
  int fd() const { return fd_; }
  /// The program's path with every link resolved.
  const std::string& path() const { return path_; }
  /// The argument vector to execute `fd()` with, for the caller's `argv`
  /// (argv[0] first): the caller's own for a program, and for a script the
  /// interpreter's path, its one argument from the "#!" line if any, the
  /// script's checked path and argv[1] on.
  std::vector<std::string> argumentsFor(const std::vector<std::string>& argv) const;

private:
  int fd_ = -1;
  std::string path_;
  /// A script's interpreter: its path and the "#!" line's argument.
  std::string interpreter_;
  std::optional<std::string> interpreterArgument_;
};

/// Why a folder on root's search path could be changed by someone other
/// than root (the same walk, ending in a folder root alone may write), or
/// empty. Blocks on one open and stat per name; any thread.
std::string untrustedFolderPathReason(const std::string& path);

/// The parts of a "#!" line as the kernel reads them from a file's first
/// bytes: the interpreter and, when the line has more, one argument (the
/// rest, blanks at both ends trimmed). Nothing when `head` does not begin
/// with "#!" or its line is not ended within it. Pure.
struct InterpreterLine {
  std::string interpreter;
  std::optional<std::string> argument;
};
std::optional<InterpreterLine> parseInterpreterLine(const std::string& head);

} // namespace ovk::process
