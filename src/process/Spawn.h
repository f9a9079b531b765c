// The one way this code starts a child process on Linux.
//
// The options say everything the child gets; whatever they leave out is the
// caller's (environment, current folder, signal mask). Two back ends share
// the preparation: posix_spawn where it can do all that was asked, and
// fork + exec for what it cannot (a credential, a parent-death signal, a
// program given by descriptor). Either
// way the child is held by a pidfd from the moment it runs, and a program that
// could not be executed comes back as the errno of its exec.
//
// spawn() may be called from any thread; it blocks only until the child has
// executed the program or failed to. It never waits for the child to end.
#pragma once

#include "process/ProcessHandle.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::process {

/// Where one of the child's standard streams goes.
struct StreamTarget {
  enum class Kind { Inherit, NullDevice, Descriptor };
  Kind kind = Kind::Inherit;
  int fd = -1; ///< the caller's descriptor, for Kind::Descriptor

  static StreamTarget inherit() { return {}; }
  static StreamTarget nullDevice() { return {Kind::NullDevice, -1}; }
  static StreamTarget descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

/// The user the child runs as: set before the child opens anything by name
/// (its working folder, its program), with exactly these groups.
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct SpawnOptions {
  /// The program's path; no search is made (ProgramLookup.h finds programs).
  /// A relative one is taken from the working folder given by path, else
  /// from this process's.
  std::string program;
  /// The program by an open descriptor (O_PATH will do) instead: executed
  /// with execveat(AT_EMPTY_PATH), so that no path is looked up again and
  /// nobody can swap the file between the caller's check and the exec. The
  /// descriptor does not reach the child. `program` then only names it
  /// (argv[0] when argv is empty) and may be left empty.
  int programFd = -1;
  /// The whole argument vector, argv[0] first; empty gives {program}.
  std::vector<std::string> argv;
  /// "NAME=value" entries; nothing keeps the caller's environment.
  std::optional<std::vector<std::string>> environment;
  /// The child's working folder, by path or by an open folder descriptor
  /// (the path wins when both are given); neither keeps the caller's.
  std::string workingDirectory;
  int workingDirectoryFd = -1;

  StreamTarget input;
  StreamTarget output;
  StreamTarget errorOutput;
  /// Descriptors the child gets at given numbers (3 and up): {caller's, child's}.
  struct KeptDescriptor {
    int fd;
    int childFd;
  };
  std::vector<KeptDescriptor> keep;
  /// Every other descriptor is closed in the child, close-on-exec or not.
  bool closeOtherDescriptors = true;

  /// A session of its own: no controlling terminal, its own process group.
  bool newSession = false;
  /// The child starts with no signal blocked.
  bool resetSignalMask = true;
  /// These signals start with their default action (an ignored one stays
  /// ignored otherwise); allSignalsToDefault resets every one.
  std::vector<int> defaultSignals;
  bool allSignalsToDefault = false;
  /// Sent to the child when the calling thread ends; 0 for none.
  int parentDeathSignal = 0;
  std::optional<Credential> credential;
};

struct SpawnedProcess {
  ProcessHandle handle;
  pid_t pid = -1;
  /// Why a program was not run as root (which folder or file is not root's
  /// alone), when spawn() refused it.
  std::string refusal;
};

/// Starts the child the options describe. 0, with `child` filled, once it has
/// executed the program; otherwise the errno of the step that failed (the
/// exec's own when the program could not run), with nothing left running.
/// A child that runs as root (this process is root and no credential makes
/// it another user) runs `program` only as CheckedProgram.h checks it: from
/// the descriptor that was checked, a script through its checked
/// interpreter; a program that fails the check is refused (EACCES, ELOOP,
/// ENOEXEC) with `child.refusal` saying why.
int spawn(const SpawnOptions& options, SpawnedProcess& child);

} // namespace ovk::process
