// Hooks of the agent's platform interface that mean something only elsewhere
// (process notifications, the dock icon); here they do nothing.
#include <OvkPlatform/SystemHelpers.h>

bool OVK::OS::IsProcessStarted(const std::wstring&, const int&) {
  return true;
}

bool OVK::OS::checkErrors(const std::wstring&) {
  return false;
}

int OVK::OS::registerStartNotification() {
  return 0;
}

void OVK::OS::cancelNotification(int) {}

// Leaves `result` alone: callers may preset it and read it back unchanged.
void OVK::OS::checkNotification(int, int&) {}

void OVK::OS::hideDockIconAndTaskSwitcher() {}
