// The span a memory-mode recording's rings hold: what the busiest ring took
// per second (RingFill.h reads it from perf's rings) against the ring's size.
// The busiest CPU wraps first, and from then on every CPU's samples cover
// at most what its ring holds. Pure values, so that each is tested alone.
#pragma once

#include "state/RecordingState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovk::recorder {

/// The rate the busiest ring took, in bytes per second, from what each ring
/// took over `seconds`; 0 when they took nothing.
double busiestRingRate(const std::vector<std::uint64_t>& fill, double seconds);

/// The seconds a ring of `ringBytes` holds at `bytesPerSecond`; 0 when the
/// rate is 0.
double secondsHeld(std::uint64_t ringBytes, double bytesPerSecond);

/// What `state`'s rings are estimated to hold, in seconds: at the rate
/// measured on the recording (measuredRate), else at the default profiles'
/// usual rate with its call-graph mode.
std::int64_t estimatedRingSeconds(const RecordingState& state);

/// What that estimate rests on: "at the rate measured over 1.0 s (540 KB/s on
/// the busiest CPU, with fp call graphs)", or the usual rate when none was
/// measured.
std::string rateBasis(const RecordingState& state);

/// Memory mode: a note for the start when the rings hold under ten seconds,
/// at the measured rate, or with DWARF call graphs (each sample copies its
/// stack) at the usual one; nothing otherwise.
std::optional<std::string> shortSpanWarning(const RecordingState& state);

} // namespace ovk::recorder
