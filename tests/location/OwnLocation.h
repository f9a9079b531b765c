// Where this test program lives, as the system reports it by other means than
// the library's (ExecutableLocation_posixTest.cpp, ExecutableLocation_windowsTest.cpp).
#pragma once

#include <string>

namespace ovk::test {

struct OwnLocation {
  std::wstring file;      // full path of this program's file
  std::wstring directory; // its folder, with the trailing separator
};

OwnLocation ownLocation();

} // namespace ovk::test
