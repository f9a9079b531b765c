// Objects that are deliberately never destroyed, said so to LeakSanitizer.
//
// A recorder command's process object of a successful launch lives until the
// host ends: copies of the command, and the host, may still refer to it after
// every command that held it is gone. LeakSanitizer would report each one, and
// everything Qt hangs off it, as lost. Marking the object keeps it and what it
// reaches out of the leak report, and every other leak is still reported.
#pragma once

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define OVK_HAS_LEAK_CHECKER 1
#endif

namespace ovk::profilecommand {

#ifdef OVK_HAS_LEAK_CHECKER
inline void markLeakedByDesign(const void* object) {
  __lsan_ignore_object(object);
}
#else
inline void markLeakedByDesign(const void*) {}
#endif

} // namespace ovk::profilecommand
