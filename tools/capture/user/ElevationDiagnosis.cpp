/*
 * Gathers what pkexec needs to ask for a password and turns the first missing piece into one line
 * of advice. probeElevation fills an ElevationFacts from PATH, a few file checks and the
 * environment; elevationFailure then works from that struct and pkexec's exit status alone,
 * without looking at the machine again.
 */
#include "user/ElevationDiagnosis.h"

#include "io/UniqueFd.h"
#include "process/ProgramLookup.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool exists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

// The system bus as D-Bus finds it: DBUS_SYSTEM_BUS_ADDRESS's unix path, or
// the standard socket.
bool systemBusSocket() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    const char* path = std::strstr(address, "unix:path=");
    if (path == nullptr)
      return true; // another transport: nothing to check from here
    // Cuts the path at the next key or the next address: "unix:path=/run/x,guid=1" gives "/run/x".
    // With neither separator, find_first_of returns npos and the rest of the string is kept.
    std::string value = path + std::strlen("unix:path=");
    value = value.substr(0, value.find_first_of(",;"));
    return isSocket(value);
  }
  return isSocket("/run/dbus/system_bus_socket") || isSocket("/var/run/dbus/system_bus_socket");
}

bool hasTerminal() {
  if (::isatty(STDIN_FILENO))
    return true;
  // /dev/tty opens only for a process with a controlling terminal, so this still finds one when
  // stdin is redirected. O_NOCTTY keeps the probe from acquiring a terminal.
  return ovk::io::UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)).isOpen();
}

// A variable that is present but empty counts as not set.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

} // namespace

ElevationFacts probeElevation() {
  ElevationFacts facts;
  facts.pkexec = ovk::process::findProgramOnPath("pkexec").has_value();
  facts.systemBus = systemBusSocket();
  facts.polkitDaemon =
      exists("/usr/share/dbus-1/system-services/org.freedesktop.PolicyKit1.service") ||
      exists("/usr/lib/polkit-1/polkitd") || exists("/usr/libexec/polkitd");
  facts.terminal = hasTerminal();
  facts.graphicalSession = set("DISPLAY") || set("WAYLAND_DISPLAY");
  return facts;
}

std::string elevationFailure(const ElevationFacts& facts, int pkexecStatus) {
  std::string what;
  // The order decides which cause is named when several hold. Status 126 is tested before the
  // daemon and the bus, so a dismissal is reported as such whatever else is missing.
  if (!facts.pkexec)
    what = "could not start: pkexec is not installed (Debian package pkexec)";
  else if (pkexecStatus < 0)
    what = "could not start pkexec";
  else if (pkexecStatus == 126)
    what = "was dismissed (pkexec exit status 126)";
  else if (!facts.polkitDaemon)
    what = "failed: polkit's daemon is not installed (Debian package polkitd), so pkexec has "
           "nobody to ask";
  else if (!facts.systemBus)
    what = "failed: no system bus runs here (dbus), so pkexec cannot reach polkit's daemon";
  else if (!facts.terminal && !facts.graphicalSession)
    what = "failed: no authentication agent can ask for the password (no terminal and no "
           "desktop session)";
  else
    what = "was refused or failed (pkexec exit status " + std::to_string(pkexecStatus) + ")";
  return what + "; run ovk-capture as root instead, for example: sudo ovk-capture ...";
}

} // namespace ovk::capture
