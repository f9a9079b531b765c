// The flight capture's loop: records until Ctrl-C and has a whole bundle
// saved on each trigger (a key, SIGUSR1, a request on the snapshot socket,
// the CPU or a program's start or end), after --after seconds, keeping the
// newest --keep bundles.
//
// It decides when; the capture saves and removes bundles through the hooks.
// Main thread only.
#pragma once

#include "channel/ProcessEventMessage.h"
#include "cli/CaptureOptions.h"
#include "run/Progress.h"
#include "signals/Cancellation.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::capture {

struct FlightHooks {
  /// Saves bundle `number` for `reason`; its name (the folder's, inside the
  /// output folder), or empty when it could not be saved (said already).
  std::function<std::string(unsigned number, const std::string& reason)> saveBundle;
  /// The last bundle, from what perf wrote when it ended by itself (its
  /// lifetime); empty when there was nothing to place.
  std::function<std::string(unsigned number)> saveEnding;
  /// Removes bundle `name` (its folder and ZIP).
  std::function<void(const std::string& name)> removeBundle;
  /// Reads what the core said unasked when its channel is `readable`, and
  /// moves the process events it forwarded (also those that came while a
  /// bundle was saved) into `events`. False when the core has gone or
  /// spoke out of turn (said already).
  std::function<bool(bool readable, std::vector<ForwardedEvent>& events)> hearCore;
};

struct FlightSetting {
  const CaptureOptions* options = nullptr;
  /// Whose snapshot requests the socket answers.
  uid_t owner = 0;
  /// The pidfd of the recording's perf, or -1.
  int perfFd = -1;
  /// The channel to the root core, which forwards the process events that
  /// --trigger exit:NAME and start:NAME wait for; -1 for none.
  int coreFd = -1;
  /// About how many seconds the rings hold at this machine's rate.
  long ringSeconds = 0;
};

/// The outcome: 0 when Ctrl-C ended the flight (the bundles are kept and
/// the recording is to be discarded), or the exit status of a failure
/// (said already).
int runFlight(const FlightSetting& setting, const FlightHooks& hooks, Cancellation& cancellation,
              Progress& progress);

} // namespace ovk::capture
