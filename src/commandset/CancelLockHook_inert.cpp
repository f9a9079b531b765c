/*
 * Defines the cancel-lock hook as a no-op: calling it changes nothing.
 */
#include "commandset/CancelLockHook.h"

namespace ovk::commandset {

void cancelLockTaken() {}

} // namespace ovk::commandset
