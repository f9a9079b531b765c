/*
 * Passes the count to Win32 Sleep; a DWORD holds all 32 bits.
 */
#include "sleep/Sleep.h"

#include <windows.h>

namespace ovk::sleep {

void suspendThread(std::uint32_t milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds));
}

} // namespace ovk::sleep
