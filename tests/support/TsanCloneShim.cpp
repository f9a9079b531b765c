// Linked only into test programs built with ThreadSanitizer.
//
// Qt starts programs with clone(CLONE_VM | CLONE_VFORK). The child then runs
// in the parent's memory, and every libc call it makes goes through
// ThreadSanitizer's interceptors, which rewrite the parent thread's
// race-detection state: the parent later reports races that did not happen
// (and "starting new threads after multi-threaded fork"). Dropping CLONE_VM
// turns such a clone into a fork, which the sanitizer understands; the child
// still runs the same code and the parent still waits for its exec.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list more;
  va_start(more, arg);
  pid_t* parentTid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* childTid = va_arg(more, pid_t*);
  va_end(more);
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const auto real = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  if ((flags & CLONE_VM) != 0 && (flags & CLONE_VFORK) != 0)
    flags &= ~CLONE_VM;
  return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
