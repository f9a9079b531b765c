// One capture at a time on the machine, whoever asks.
//
// The root core holds an exclusive flock on a root-owned file under /run
// from before the library's start sequence until the report is placed; the
// holder's uid, pid and start time are written in it, so that a second
// capture refuses at once and names who records. The file is opened without
// following a link and taken only when it is root's plain file that nobody
// else may write. The lock ends with the process, however it ends.
//
// Main thread only.
#pragma once

#include "io/UniqueFd.h"

#include <string>
#include <sys/types.h>

namespace ovk::capture {

inline constexpr const char* kCaptureLockPath = "/run/ovk-capture.lock";

class CaptureLock {
public:
  CaptureLock() = default;
  ~CaptureLock() { release(); }
  CaptureLock(const CaptureLock&) = delete;
  CaptureLock& operator=(const CaptureLock&) = delete;

  /// Takes the lock for a capture that works for `uid`, without waiting.
  /// False, with `error` naming the holder (user, pid, since when) or the
  /// problem with the file.
  bool acquire(uid_t uid, std::string& error, const char* path = kCaptureLockPath);
  void release();
  bool held() const { return fd_.isOpen(); }

private:
  ovk::io::UniqueFd fd_;
};

/// "user NAME (uid N), pid P, since YYYY-MM-DD HH:MM:SS UTC" from the lock
/// file's text "uid=N pid=P since=SECONDS"; a plain note when it is not that.
std::string describeLockHolder(const std::string& text);

} // namespace ovk::capture
