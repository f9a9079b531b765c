#include "memory/InvalidParameter.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

#if defined(_MSC_VER) || defined(_UCRT)

#if !defined(_MSC_VER)
// mingw-w64's UCRT headers leave out the declaration; ucrtbase.dll exports it.
extern "C" __declspec(dllimport) void __cdecl _invalid_parameter_noinfo(void);
#endif

namespace ovk::memory {

// The universal C runtime's memcpy_s reports through exactly this call: it
// runs the thread's handler, else the process's, else ends the process.
void reportInvalidParameter() {
  _invalid_parameter_noinfo();
}

} // namespace ovk::memory

#else

namespace ovk::memory {
namespace {

using RuntimeReport = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                     std::uintptr_t);

} // namespace

// mingw-w64 on msvcrt.dll: a handler installed with _set_invalid_parameter_handler
// is kept by mingw's own runtime code, so call it when there is one. Without
// it, report to msvcrt.dll's _invalid_parameter, which is where msvcrt.dll's
// own memcpy_s reports (mingw's memcpy_s forwards to it where it exists).
void reportInvalidParameter() {
  if (const _invalid_parameter_handler handler = _get_invalid_parameter_handler()) {
    handler(nullptr, nullptr, nullptr, 0, 0);
    return;
  }
  const HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  if (runtime == nullptr)
    return;
  const FARPROC entry = GetProcAddress(runtime, "_invalid_parameter");
  if (entry != nullptr)
    reinterpret_cast<RuntimeReport>(reinterpret_cast<void*>(entry))(nullptr, nullptr, nullptr, 0,
                                                                    0);
}

} // namespace ovk::memory

#endif
