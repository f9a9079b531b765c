// The bounded copy with the rules of the C runtime's memcpy_s, the same on
// every platform; only the runtime's report of an invalid parameter differs.
#include <OvkPlatform/SystemHelpers.h>

#include "memory/InvalidParameter.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t),
              "sizes and counts are passed to memcpy and memset unnarrowed");

namespace {

int fail(int error) {
  errno = error;
  ovk::memory::reportInvalidParameter();
  return error;
}

} // namespace

int OVK::OS::memCopy(void* destination, std::uint64_t destinationSize, const void* source,
                     std::uint64_t count) {
  // The first rule that matches decides.
  if (count == 0)
    return 0;
  if (destination == nullptr)
    return fail(EINVAL);
  if (source != nullptr && destinationSize >= count) {
    std::memcpy(destination, source, static_cast<std::size_t>(count));
    return 0;
  }
  // Nothing half-copied is left behind for a caller that ignores the result.
  std::memset(destination, 0, static_cast<std::size_t>(destinationSize));
  return fail(source == nullptr ? EINVAL : ERANGE);
}
