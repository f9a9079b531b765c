// Running with administrator rights: relaunching elevated, and handing the
// results back to the user who asked for the elevation.
#pragma once

#include "CaptureOptions.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::capture {

/// The arguments for the elevated relaunch: "--directory" and
/// `workingDirectory` first, since pkexec starts programs in root's home
/// folder; "/Start" among the options, so that the relaunch knows itself even
/// when the library's own "/Start" lands after a command; then the original
/// arguments, with the recorded command's program replaced by `commandPath`
/// (pkexec also resets PATH). pkexec passes almost no environment either:
/// `forwarded` ("NAME=VALUE", forwardedEnvironment()) goes along as --env
/// options.
std::vector<std::string> relaunchArguments(const CaptureOptions& options,
                                           const std::string& workingDirectory,
                                           const std::string& commandPath,
                                           const std::vector<std::string>& forwarded = {});

/// Relaunches this program elevated through the library with `arguments`,
/// and waits for the elevated instance: it shares this terminal (pkexec may
/// ask for a password there), so this instance stays until it has ended and
/// then ends with its exit status. pkexec's own refusals (126, 127) are
/// explained. The relaunch is started detached, so this process makes itself
/// the subreaper of its descendants to wait for it. Returns the exit status.
int relaunchElevatedAndWait(const std::string& program, const std::vector<std::string>& arguments);

struct HandOverTarget {
  uid_t uid;
  /// The user's primary group, or (gid_t)-1 to leave groups alone.
  gid_t gid;
};

/// The user an elevated capture works for: from PKEXEC_UID (set by pkexec)
/// or else SUDO_UID and SUDO_GID, when this process runs as root and names
/// another user; nothing otherwise (a plain run, or root asking for itself).
/// A value that is not the plain decimal id of an existing account, or a
/// SUDO_GID that is not one of that account's groups, gives nothing with
/// `error` set: the run must refuse. `lookup` reads the environment.
std::optional<HandOverTarget> handOverTarget(uid_t effectiveUid,
                                             const std::function<const char*(const char*)>& lookup,
                                             std::string& error);

/// Gives `folder` with everything below it, and `zip` when not empty, to
/// `target`. Only for a folder root made for itself (0700), into which
/// nobody else can have put anything: the output folder is handed over by
/// OutputFolder::handOver, which touches only what the run made. Symbolic links are never followed:
/// each entry is opened or changed relative to its parent folder's descriptor. False when something
/// could not be handed over; `error` says what.
bool handOver(const HandOverTarget& target, const std::string& folder, const std::string& zip,
              std::string& error);

} // namespace ovk::capture
