// How a recording about to start keeps its data, within what this machine
// and the spool allow: memory mode's rings and the room they are written out
// into at the stop, or file mode's free-space reserve.
#pragma once

#include "profiles/RecordingMode.h"
#include "recording/Workspace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder {

struct Keeping {
  RecordingMode mode = RecordingMode::Memory;
  bool flight = false;
  std::uint64_t ringBytes = 0;
  std::uint64_t pageBytes = 4096;
  unsigned cpus = 1;
  std::uint64_t reserveBytes = 0;
  std::vector<std::string> notes;
};

/// The keeping `options` ask for, cut to what the kernel lets this user lock
/// (with a note saying so). Nothing, with the reason said, when it cannot
/// start that way. Blocks on nothing; the starting thread.
std::optional<Keeping> planKeeping(const Workspace& workspace, const RecordingOptions& options);

/// Memory mode: takes the room the stop writes the rings out into in
/// recording `id`'s folder, so that a disk that fills meanwhile costs the
/// start, never the recording. False, with the reason said, when the spool's
/// disk has not that room.
bool reserveRingRoom(const Workspace& workspace, const std::string& id, const Keeping& keeping);

} // namespace ovk::recorder
