/*
 * Puts a counting handler into the C runtime while a probe lives, then restores the previous one.
 * The handler receives no user pointer, so its results pass through file-level variables that the
 * constructor zeroes. A second live probe would overwrite the saved handler.
 */
#include "InvalidParameterProbe.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace ovk::test {
namespace {

// Written by the handler on the test's own thread, read after the call.
int handlerCalls = 0;
int handlerErrno = 0;
_invalid_parameter_handler previousHandler = nullptr;

void __cdecl countCall(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                       std::uintptr_t) {
  ++handlerCalls;
  // Copied at once, since later calls may change errno.
  handlerErrno = errno;
}

} // namespace

InvalidParameterProbe::InvalidParameterProbe() {
  handlerCalls = 0;
  handlerErrno = 0;
  previousHandler = _set_invalid_parameter_handler(countCall);
}

InvalidParameterProbe::~InvalidParameterProbe() {
  _set_invalid_parameter_handler(previousHandler);
}

bool InvalidParameterProbe::runtimeHasHandler() {
  return true;
}

int InvalidParameterProbe::calls() const {
  return handlerCalls;
}

int InvalidParameterProbe::errnoSeen() const {
  return handlerErrno;
}

} // namespace ovk::test
