// How much perf has written into its memory-mode rings so far, read from the
// rings themselves: the rate this recording writes at, with its profiles and
// call-graph mode, and so the span its rings hold.
//
// perf keeps its rings in its own memory and reads none of it until the
// stop; the kernel's write position of each ring sits in the ring's first
// page. A copy of perf's descriptor of each ring's event, taken through its
// pidfd, maps that ring read-only a second time (the kernel shares the one
// ring; nothing is charged or copied) just long enough to read the position.
// That needs the rights to look into perf (root, or perf's own user where
// the kernel lets one process of a user trace another).
#pragma once

#include "perf/PerfProcess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder {

/// Bytes each ring has taken since its events were enabled, one entry per
/// ring (one per CPU), in the same order on every reading. `ringBytes`: the
/// ring's data size, as perf mapped it. Nothing, with `error` set, when
/// perf's rings cannot be read. Blocks on the kernel's mapping of each ring
/// (milliseconds); any thread.
std::optional<std::vector<std::uint64_t>> readRingFill(const PerfProcess& perf,
                                                       std::uint64_t ringBytes, std::string& error);

/// Memory mode: reads how far perf has filled its rings, waits a second and
/// reads again, and sets `state.measuredRate` (the busiest ring's bytes per
/// second over that second) and `measuredOverMs`; where the rings cannot be
/// read, or took nothing, it adds a note saying the span is estimated from
/// the usual rate. Blocks for that second; the thread that started perf,
/// once the start's own work is done.
void measureStartRate(const PerfProcess& perf, RecordingState& state);

} // namespace ovk::recorder
