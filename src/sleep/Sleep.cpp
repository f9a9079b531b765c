#include "sleep/Sleep.h"

#include <OvkPlatform/SystemHelpers.h>

namespace ovk::sleep {

std::uint32_t sleepMilliseconds(double seconds) {
  const double milliseconds = seconds * 1000.0;
  // Converting a double outside the target's range is undefined, so the
  // clamp comes first; `!(x > 0)` also catches NaN.
  if (!(milliseconds > 0.0))
    return 0;
  if (milliseconds >= static_cast<double>(kLongestSleepMilliseconds))
    return kLongestSleepMilliseconds;
  return static_cast<std::uint32_t>(milliseconds);
}

} // namespace ovk::sleep

void OVK::OS::sleep(double seconds) {
  ovk::sleep::suspendThread(ovk::sleep::sleepMilliseconds(seconds));
}
