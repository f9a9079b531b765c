/*
 * Keeps captures exclusive through a flock on one file, whose text serves only to tell a refused
 * caller who holds it. acquire opens and checks the file, takes the lock without waiting, and only
 * then writes its own line; a caller that fails to get the lock reads that line through
 * describeLockHolder. release empties the file but leaves it in place, so that later captures
 * contend for the same file.
 */
#include "core/CaptureLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ovk::capture {
namespace {

// Reads at most 19 digits, since any 19-digit number fits in 64 bits; no digit after the tag
// counts as no number.
std::optional<unsigned long long> numberAfter(const std::string& text, const std::string& tag) {
  const auto at = text.find(tag);
  if (at == std::string::npos)
    return std::nullopt;
  std::size_t end = at + tag.size();
  unsigned long long value = 0;
  std::size_t digits = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && digits < 19) {
    value = value * 10 + static_cast<unsigned long long>(text[end] - '0');
    ++end;
    ++digits;
  }
  if (digits == 0)
    return std::nullopt;
  return value;
}

} // namespace

std::string describeLockHolder(const std::string& text) {
  const auto uid = numberAfter(text, "uid=");
  const auto pid = numberAfter(text, "pid=");
  const auto since = numberAfter(text, "since=");
  // Also covers the short time between a holder's flock and its write, when the file is still
  // empty.
  if (!uid || !pid || !since)
    return "a capture that has not said who it is yet";
  std::string name = "uid " + std::to_string(*uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown uid can return 0 with `found` null, so both are tested; the name then stays "uid
  // 1000".
  if (::getpwuid_r(static_cast<uid_t>(*uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr)
    name = std::string(found->pw_name) + " (uid " + std::to_string(*uid) + ")";
  const std::time_t when = static_cast<std::time_t>(*since);
  std::tm utc{};
  char stamp[32] = "?";
  if (::gmtime_r(&when, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return "user " + name + ", pid " + std::to_string(*pid) + ", since " + stamp;
}

bool CaptureLock::acquire(uid_t uid, std::string& error, const char* path) {
  release();
  // Not truncated here, as that would wipe a current holder's line before the lock is tried.
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  ovk::io::UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) {
    error = std::string("cannot open the capture lock ") + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Checked on the open descriptor, so the answer is about the very file that gets locked.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      info.st_nlink != 1 || (info.st_mode & 022) != 0) {
    error = std::string("the capture lock ") + path +
            " is not root's plain file that only root may write; remove it";
    return false;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved because pread may change errno.
    const int why = errno;
    char text[256] = {};
    const ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
    error =
        why == EWOULDBLOCK
            ? "another capture is recording: " +
                  describeLockHolder(std::string(text, got > 0 ? static_cast<size_t>(got) : 0)) +
                  "; one capture at a time, try again when it has ended"
            : std::string("cannot lock ") + path + ": " + std::strerror(why);
    return false;
  }
  char text[128];
  const int length =
      std::snprintf(text, sizeof text, "uid=%u pid=%ld since=%lld\n", static_cast<unsigned>(uid),
                    static_cast<long>(::getpid()), static_cast<long long>(std::time(nullptr)));
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), text, static_cast<size_t>(length), 0) != length) {
    // The lock itself holds; only the holder's description is missing.
  }
  // Stored last, so held() turns true only once the lock is taken.
  fd_ = std::move(fd);
  return true;
}

void CaptureLock::release() {
  if (!fd_)
    return;
  // Emptied first, so that nobody reads an old holder in a free file.
  if (::ftruncate(fd_.get(), 0) != 0) {
  }
  fd_.reset();
}

} // namespace ovk::capture
