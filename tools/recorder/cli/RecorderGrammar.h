// The recorder's command-line grammar, as a pure function of its arguments.
//
// The library hands the recorder one of three argument strings, split by the
// Windows C runtime's rules before launch, so the arguments arrive as
//   -start NAME [-start NAME]...
// and people may add, after the profiles, how the recording keeps its data:
//   -filemode, -buffersize MIB, -lifetime SECONDS, -reserve MIB, -flight
//   -stop PATH [-skipPdbGen]
//   -snapshot PATH [-skipPdbGen]   (a -flight recording: recording goes on)
//   -cancel
// For people there are also -status and -help. Options are matched exactly;
// profile names without regard to case. One more command is internal, not
// for people and not in -help: a start runs its own program as
//   -warden PID START-TICKS BOOT-ID ENDS-AT RESERVE-BYTES
// with the recording's folder on descriptor 3, to watch that recording, and
// the symbols of a report are collected as the user they are for, never as
// root, by
//   -collect-symbols FOLDER     (into a new FOLDER, as perf's build-id cache)
//   -collect-symbols -archive   (a bzip2 tar of that cache on standard output)
// with the objects' build-id list on standard input.
#pragma once

#include "profiles/Profiles.h"
#include "profiles/RecordingMode.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ovk::recorder {

struct StartRequest {
  /// In the order named, each once.
  std::vector<Profile> profiles;
  RecordingOptions options;
};
struct StopRequest {
  std::string reportPath;
  /// -skipPdbGen: no symbol archive beside the report.
  bool skipSymbols = false;
};
/// -snapshot PATH: what a flight recording's rings hold now, placed like a
/// stop's report, while recording goes on.
struct SnapshotRequest {
  std::string reportPath;
  bool skipSymbols = false;
};
struct CancelRequest {};
struct StatusRequest {};
struct HelpRequest {};
/// The internal -warden: the recording to watch (RecordingWarden.h).
struct WardenRequest {
  std::int64_t perfPid = 0;
  std::uint64_t perfStartTicks = 0;
  std::string bootId;
  std::int64_t endsAt = 0;
  std::uint64_t reserveBytes = 0;
};

/// The internal -collect-symbols (SymbolCollection.h).
struct CollectSymbolsRequest {
  /// The folder to make; empty with `archive`.
  std::string folder;
  bool archive = false;
};

using Request = std::variant<StartRequest, StopRequest, CancelRequest, StatusRequest, HelpRequest,
                             WardenRequest, SnapshotRequest, CollectSymbolsRequest>;

struct ParsedArguments {
  /// Meaningful only when `error` is empty.
  Request request;
  /// One line saying what is wrong with the arguments; empty when they parsed.
  std::string error;
};

/// Parses the arguments that follow the program name.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

/// The -help text: grammar, profiles, files and exit codes.
std::string usageText();

} // namespace ovk::recorder
