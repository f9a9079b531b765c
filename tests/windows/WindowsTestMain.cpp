// The entry point of the Windows tests: the C runtime's wide argv, so that
// the report mode writes exactly what the runtime parsed.
#include "ArgvReport.h"

#include <gtest/gtest.h>

#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
  if (const wchar_t* report = _wgetenv(L"OVK_ARGV_REPORT"))
    return ovk::test::writeArgvReport(report, argc, argv) ? 0 : 3;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
