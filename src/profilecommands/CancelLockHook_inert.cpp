/*
 * Lets the cancel sequence go on unchanged after taking its lock.
 */
#include "profilecommands/CancelLockHook.h"

namespace ovk::profilecommands {

void cancelLockTaken() {}

} // namespace ovk::profilecommands
