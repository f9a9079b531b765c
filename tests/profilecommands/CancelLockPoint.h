// Where the cancel-lock tests act: the first allocation the cancel sequence
// makes under its lock. CancelLockPoint_posix.cpp gets there by replacing the
// global operator new, which the library's allocations reach; a DLL keeps its
// own, so CancelLockPoint_windows.cpp sets the hook that the library's
// Windows test builds run at that point.
#pragma once

namespace ovk::test {

/// Acts when the test on this thread has armed it; otherwise nothing.
void atCancelLockPoint();

} // namespace ovk::test
