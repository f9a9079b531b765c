// The C runtime's report of an invalid parameter, where the runtime has one.
//
// One implementation per platform: the runtime's invalid-parameter handler on
// Windows (InvalidParameter_windows.cpp); nothing on POSIX, whose C library
// has no such handler (InvalidParameter_posix.cpp).
#pragma once

namespace ovk::memory {

/// Calls the invalid-parameter handler the way the runtime's own checked
/// functions do, after they have set errno. Returns when the handler returns;
/// the runtime's default handler ends the process instead.
void reportInvalidParameter();

} // namespace ovk::memory
