/*
 * With no handler to install, a probe reports zeros; runtimeHasHandler() tells callers not to
 * expect any calls.
 */
#include "InvalidParameterProbe.h"

namespace ovk::test {

InvalidParameterProbe::InvalidParameterProbe() = default;
InvalidParameterProbe::~InvalidParameterProbe() = default;

bool InvalidParameterProbe::runtimeHasHandler() {
  return false;
}

int InvalidParameterProbe::calls() const {
  return 0;
}

int InvalidParameterProbe::errnoSeen() const {
  return 0;
}

} // namespace ovk::test
