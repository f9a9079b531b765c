#include "files/LogAppend.h"

#include "files/LogFileCheck.h"
#include "io/DescriptorIo.h"
#include "io/Interrupted.h"
#include "io/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovk::files {
namespace {

int errnoFor(LogFileVerdict verdict) {
  return verdict == LogFileVerdict::RefuseHardLinked ? EMLINK : EINVAL;
}

} // namespace

bool appendToLog(const std::filesystem::path& path, const std::function<std::string()>& entry) {
  // A bare descriptor rather than a stream: every launch pays for this, and a
  // stream's set-up (locale, buffer, a seek to the end) costs more than the
  // three calls themselves. O_APPEND puts each write at the end even while
  // other processes append; close-on-exec keeps the descriptor out of what
  // another thread of the host launches meanwhile. Text mode is binary here.
  //
  // The log sits in a folder its user may own while a root host appends to
  // it, so the name must not lead anywhere else: O_NOFOLLOW refuses a link in
  // its place, O_NONBLOCK keeps a planted FIFO from blocking the open, and a
  // file with another name or of another kind is refused once open. The
  // bytes and the place stay what they were; only a redirect is refused.
  const io::UniqueFd fd(io::retryInterrupted([&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0666);
  }));
  if (!fd)
    return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return false;
  const LogFileVerdict verdict = judgePosixLogFile(S_ISREG(info.st_mode), info.st_nlink);
  if (verdict != LogFileVerdict::Append) {
    errno = errnoFor(verdict);
    return false;
  }
  // A failed write is not reported (LogAppend.h): the launch goes on.
  (void)io::writeAll(fd.get(), entry());
  return true;
}

} // namespace ovk::files
