// The platform-independent part of a process handle: ownership moves, and the
// handle is closed with its owner.
#include "process/ProcessHandle.h"

#include <utility>

namespace ovk::process {

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : native_(std::exchange(other.native_, kInvalid)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kInvalid);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  close();
}

} // namespace ovk::process
