#include "CancelLockPoint.h"

// Exported by the library's test builds (OVK_TEST_HOOKS) only.
extern "C" __declspec(dllimport) void ovkTestOnCancelLockTaken(void (*callback)());

namespace {

// Set before main, before any cancel sequence can run.
const bool hookSet = [] {
  ovkTestOnCancelLockTaken(&ovk::test::atCancelLockPoint);
  return true;
}();

} // namespace
