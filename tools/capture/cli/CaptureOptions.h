// The command line of ovk-capture, read into a plain value.
//
// Each option is one row of a table (CaptureOptions.cpp): its names, its
// value's name, its help text and what it sets. One loop reads the
// arguments against that table and usageText() writes --help from it, so
// an option is read exactly as --help shows it.
//
// Reading is a pure function: nothing here touches the file system, so every
// rule can be tested on its own. Paths are checked later, once the working
// directory is final (OutputPaths.h).
#pragma once

#include "flight/FlightTriggers.h"

#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

/// How long a recording without a command lasts when --duration is not given.
inline constexpr double kDefaultDurationSeconds = 5.0;
/// The profiles of the recorder that ships beside the tool, in the case
/// --help shows them; names are compared without regard to ASCII case.
inline constexpr const char* kKnownProfiles[] = {"CPU", "GPU", "DiskIO", "OffCPU"};

/// The longest --duration accepted: one day.
inline constexpr double kMaxDurationSeconds = 86400.0;

struct CaptureOptions {
  bool help = false;
  bool version = false;
  /// Profile names in the order given, each once.
  std::vector<std::string> profiles{"CPU", "GPU"};
  /// Seconds to record; empty when a command decides how long.
  std::optional<double> durationSeconds;
  /// As given (relative to the working directory); empty for the default.
  std::string outputDir;
  std::string zipPath;
  bool noZip = false;
  /// No flame-graph page; the folded stacks are written all the same.
  bool noPage = false;
  /// --no-symbols: no symbols/ folder beside the report.
  bool noSymbols = false;
  /// --file-mode: the recorder writes everything into a file instead of
  /// keeping the most recent part in memory.
  bool fileMode = false;
  /// --call-graph: the recorder's -callgraph value; empty for its default.
  std::string callGraph;
  /// --until-stopped: records until Ctrl-C, which stops and keeps.
  bool untilStopped = false;
  bool elevate = false;
  /// --flight: records until stopped and saves a whole bundle on each
  /// trigger (FlightCapture.h).
  bool flight = false;
  /// --snapshot: asks this user's running flight for a snapshot, and does
  /// nothing else.
  bool snapshotRequest = false;
  /// --trigger, in order (with --flight only).
  FlightTriggers triggers;
  /// --after SECONDS: how long a flight goes on recording after a trigger
  /// before it saves.
  double afterSeconds = 0;
  /// --keep N: the bundles a flight keeps, the newest; 0 keeps all.
  unsigned keep = 0;
  /// "/Start" was given: this instance is the elevated relaunch.
  bool relaunched = false;
  /// -C/--directory, in order; each is relative to the one before.
  std::vector<std::string> directories;
  /// -e/--env, in order: "NAME", or "NAME=VALUE" (as the relaunch passes
  /// them); never LD_*.
  std::vector<std::string> environment;
  /// --pid: a running program to put first (as a command is) and to record
  /// until it ends, or for --duration.
  std::optional<long> pid;
  /// The program to record while it runs, with its arguments.
  std::vector<std::string> command;
  /// Where `command` begins in `arguments`, when there is one.
  std::size_t commandIndex = 0;
  /// The arguments as given, for system-info.txt and the relaunch.
  std::vector<std::string> arguments;
};

struct ParsedArguments {
  CaptureOptions options;
  /// One line for the user when the arguments are unusable (exit status 2);
  /// empty when they are fine.
  std::string error;
};

/// Reads `arguments` (argv without the program name).
///
/// Options take their value as the next argument or after '=' (--duration=5).
/// Everything after "--" is the command to record. "/Start" among the options
/// is the switch of an elevated relaunch; the library also appends one at the
/// very end, which is dropped from the command when the switch was given
/// among the options (a command's own last "/Start" stays otherwise).
/// --help and --version win over errors.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

/// Reads a --duration value: decimal seconds above 0 and at most one day.
/// Nothing for anything else.
std::optional<double> parseDuration(const std::string& text);

/// Splits a --profiles value at blanks; names are the recorder's known
/// profiles (kKnownProfiles), in any case. Duplicates are dropped. On error,
/// `error` says why, naming the known profiles.
std::vector<std::string> parseProfiles(const std::string& text, std::string& error);

/// The text of --help.
std::string usageText();

} // namespace ovk::capture
