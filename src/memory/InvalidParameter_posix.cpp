#include "memory/InvalidParameter.h"

namespace ovk::memory {

// The error number and errno already say everything the caller is told.
void reportInvalidParameter() {}

} // namespace ovk::memory
