#include "files/LogAppend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ovk::os {
namespace {

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

} // namespace

bool appendToLog(const std::filesystem::path& path, const std::function<std::string()>& entry) {
  // A bare descriptor rather than a stream: every launch pays for this, and a
  // stream's set-up (locale, buffer, a seek to the end) costs more than the
  // three calls themselves. O_APPEND puts each write at the end even while
  // other processes append; close-on-exec keeps the descriptor out of what
  // another thread of the host launches meanwhile. Text mode is binary here.
  int opened;
  do {
    opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0)
    return false;
  const Descriptor fd(opened);
  const std::string text = entry();
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace ovk::os
