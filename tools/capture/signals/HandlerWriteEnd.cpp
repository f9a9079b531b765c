#include "signals/HandlerWriteEnd.h"

#include <cerrno>
#include <thread>
#include <unistd.h>

namespace ovk::capture {

static_assert(std::atomic<int>::is_always_lock_free);

void HandlerWriteEnd::withdraw() {
  fd_.store(-1);
  while (writing_.load() != 0)
    std::this_thread::yield();
}

void HandlerWriteEnd::write(unsigned char byte) {
  const int saved = errno;
  // Counted before the number is read: a withdraw() that saw no writer has
  // already cleared the number this load can see.
  writing_.fetch_add(1);
  if (const int fd = fd_.load(); fd >= 0) {
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  writing_.fetch_sub(1);
  errno = saved;
}

} // namespace ovk::capture
