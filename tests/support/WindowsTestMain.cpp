// The entry point of the Windows tests: the C runtime's wide argv, so that
// the report mode writes exactly what the runtime parsed.
#include "ArgvReport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (const wchar_t* report = _wgetenv(L"OVK_ARGV_REPORT"))
    return ovk::test::writeArgvReport(report, argc, argv) ? 0 : 3;
  // A relaunch that lost its report path must not run the whole suite again
  // (and relaunch itself from there).
  if (argc > 1 && std::wcscmp(argv[argc - 1], L"/Start") == 0)
    return 4;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
