// The point of the cancel sequence right after it has taken the cancel lock,
// where its tests act as the first allocation there would: fail, or enter the
// sequence once more.
//
// On Linux the tests reach that allocation by replacing operator new. A DLL
// keeps its own operator new, so test builds for Windows (OVK_TEST_HOOKS)
// compile a hook that a test program sets (CancelLockHook_test.cpp); every
// other build compiles one that does nothing (CancelLockHook_inert.cpp).
#pragma once

namespace ovk::profilecommands {

/// Called by the cancel sequence, on its thread, with the lock held. What the
/// hook throws passes on as the sequence's own failure.
void cancelLockTaken();

} // namespace ovk::profilecommands
