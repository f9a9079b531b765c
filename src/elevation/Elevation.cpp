// The exported administrator check and elevated relaunch: the portable part.
#include <OvkPlatform/Elevation.h>

#include "elevation/ElevatedLaunch.h"
#include "elevation/ElevatedParameters.h"

#include <OvkPlatform/ExecutableLocation.h>

bool OVK::OS::isRunningAsAdmin() {
  return ovk::elevation::runningAsAdministrator();
}

bool OVK::OS::LaunchElevatedAgentProcessAndStart(int argc, const char* const argv[]) {
  try {
    const std::wstring parameters = ovk::elevation::elevatedParameterText(argc, argv);
    return ovk::elevation::requestElevatedLaunch(getExecutableFilePath(), parameters);
  } catch (...) {
    // A null argument, a failed conversion or exhausted memory: nothing was
    // launched.
    return false;
  }
}
