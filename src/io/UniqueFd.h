// A descriptor closed when the object that holds it goes.
//
// The one owner of a bare descriptor in this code: a pipe end, a file opened
// for one call, a folder held across a run. Moving it hands the descriptor on;
// nothing copies it. Any thread may use its own UniqueFd; one UniqueFd is not
// guarded for use from two threads at once. Nothing here blocks.
#pragma once

#include <utility>

namespace ovk::io {

/// Closes `fd` once, keeping errno as it was. A close that a signal
/// interrupted is not retried: Linux has released the number either way, and
/// a second close could hit a descriptor another thread has just been given.
/// Nothing for a negative `fd`.
void closeDescriptor(int fd) noexcept;

class UniqueFd {
public:
  UniqueFd() = default;
  /// Takes ownership of `fd` (negative: holds nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool isOpen() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return isOpen(); }
  /// Gives the descriptor up without closing it; -1 when none was held.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the held descriptor now, for a writer that must know whether its
  /// data is safe (a network file reports a failed write-back only here):
  /// true when the close reported no error; false with errno set when it
  /// did, or with EBADF when nothing was held. Holds nothing afterwards;
  /// an interrupted close is not retried (closeDescriptor says why).
  bool close() noexcept;
  /// Closes the held descriptor (closeDescriptor) and holds `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd)
      closeDescriptor(old);
  }

private:
  int fd_ = -1;
};

/// A pipe, both ends close-on-exec: true with `readEnd` and `writeEnd` set,
/// false with errno set and both left empty.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) noexcept;

} // namespace ovk::io
