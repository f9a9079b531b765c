// Running with administrator rights: whom an elevated run works for, and
// handing a rescue folder root made back to that user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::capture {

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
