// What both spawn back ends work from: the options turned, in the parent,
// into what the child only has to apply (Spawn_linux.cpp prepares it,
// ForkExec_linux.cpp and PosixSpawn_linux.cpp carry it out).
#pragma once

#include "process/ArgumentVector.h"
#include "process/Spawn.h"

#include <csignal>
#include <vector>

namespace ovk::process {

struct SpawnPlan {
  const SpawnOptions& options;
  ArgumentVector argv;
  /// The caller's environment when the options give none.
  std::optional<ArgumentVector> environment;
  char* const* envp = nullptr;
  /// dup2(from, to) in this order; no `from` is any `to`, so no move
  /// overwrites a descriptor a later one still needs.
  struct Move {
    int from;
    int to;
  };
  std::vector<Move> moves;
  /// The child's descriptors (3 and up) that survive the close of all
  /// others, sorted.
  std::vector<int> kept;
  /// The folder to fchdir into, lifted like the moves' sources; -1 for none.
  int directoryFd = -1;
  /// The program to execveat, lifted likewise; -1 to execve `program`.
  int programFd = -1;
  /// The signals reset to their default action.
  sigset_t defaults;
  /// The null device, opened for the standard streams that take it.
  int nullInput = -1;
  int nullOutput = -1;
  /// Descriptors opened or copied for the child, closed once it runs.
  std::vector<int> temporaries;

  explicit SpawnPlan(const SpawnOptions& o, std::vector<std::string> arguments)
      : options(o), argv(std::move(arguments)) {}
  ~SpawnPlan();
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

/// The posix_spawn back end: 0 with `pid` set, or the errno.
int spawnWithPosixSpawn(const SpawnPlan& plan, pid_t& pid);
/// The fork + exec back end: 0 with `pid` set once the program runs, or the
/// errno of the step that failed (the child is reaped then).
int spawnWithFork(const SpawnPlan& plan, pid_t& pid);

} // namespace ovk::process
