// Why an elevation through pkexec could not happen here, in words that name
// the missing piece and say how to run instead.
#pragma once

#include <string>

namespace ovk::capture {

/// What pkexec needs on this machine, as far as can be seen from outside.
struct ElevationFacts {
  /// pkexec is on PATH.
  bool pkexec = false;
  /// The system bus's socket exists: pkexec reaches polkit's daemon over it.
  bool systemBus = false;
  /// polkit's daemon is installed (its D-Bus service, or the program).
  bool polkitDaemon = false;
  /// A terminal to ask for the password on (pkexec's own text agent).
  bool terminal = false;
  /// A graphical session, whose authentication agent may ask instead.
  bool graphicalSession = false;
};

/// Reads the facts of this process and machine. Blocks on nothing but a few
/// stat calls and the lookup on PATH; any thread.
ElevationFacts probeElevation();

/// One line for "ovk-capture: the elevation ...": what pkexec exited with
/// (`pkexecStatus`: 126 dismissed, 127 refused or failed; -1 when it could
/// not be started) and, from `facts`, which piece is missing; then how to
/// run instead. Pure.
std::string elevationFailure(const ElevationFacts& facts, int pkexecStatus);

} // namespace ovk::capture
