// The user an elevated capture works for, and the one way the tool runs that
// user's work: their command, the making of their output folder, the packing
// of their ZIP and every reading of the report (perf report, perf script).
//
// Once the output folder is the user's, everything in it is hostile input to
// root, and a command the user asked to record must not get root's rights;
// so these children run with the user's uid, gid and supplementary groups
// (as initgroups gives them), the user's HOME, USER, LOGNAME and SHELL and a
// standard PATH, and nothing of root's environment (no LD_* at all). A plain
// root run (nobody asked through pkexec or sudo) runs them as itself.
//
// Built once on the main thread; const afterwards, so any thread may use it.
#pragma once

#include "children/ChildProcess.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ovk::capture {

/// The PATH the asking user's programs get.
constexpr const char* kUserSearchPath = "/usr/local/bin:/usr/bin:/bin";

struct AskingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  /// Supplementary groups, the primary one among them.
  std::vector<gid_t> groups;
  std::string name;
  std::string home;
  std::string shell;
};

/// The asking user's account (passwd entry and groups) for `uid`, with `gid`
/// as the primary group when it is not (gid_t)-1. Nothing, with `error` set,
/// when there is no such account.
std::optional<AskingUser> lookUpUser(uid_t uid, gid_t gid, std::string& error);

/// The environment of the asking user's programs: HOME, USER, LOGNAME,
/// SHELL, PATH (kUserSearchPath), then `forwarded` ("NAME=value", as the
/// user passed them with --env). Entries named LD_* are left out.
std::vector<std::string> userEnvironment(const AskingUser& user,
                                         const std::vector<std::string>& forwarded);

/// Makes this process `user` for good: their groups, gid and uid (real,
/// effective and saved), checked afterwards, and no way back to root. False,
/// with `error` set, when any step fails; the caller must then stop.
bool dropToUser(const AskingUser& user, std::string& error);

class UserSide {
public:
  /// A plain run: the user's work runs as this process.
  UserSide() = default;
  /// An elevated run for `user`; their programs start in `workingDirectory`.
  UserSide(AskingUser user, const std::vector<std::string>& forwarded,
           std::string workingDirectory);

  bool elevated() const { return user_.has_value(); }
  const std::optional<AskingUser>& user() const { return user_; }
  /// How a child for the user is started; null for a plain run.
  const RunAs* runAs() const { return runAs_ ? &*runAs_ : nullptr; }
  /// Whom the run's own files must belong to once handed over: the asking
  /// user, or this process's user in a plain run.
  uid_t owner() const;
  gid_t group() const;

  /// runCaptured() as the user. Blocks while the child runs.
  CapturedRun run(const std::vector<std::string>& argv, int cancelFd,
                  std::chrono::milliseconds limit) const {
    return runCaptured(argv, cancelFd, limit, runAs());
  }
  /// ChildProcess::start() as the user.
  std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                    ChildProcess::Streams streams, std::string& error) const {
    return ChildProcess::start(argv, streams, error, runAs());
  }

private:
  std::optional<AskingUser> user_;
  std::optional<RunAs> runAs_;
};

/// What --env asks to pass on, as "NAME=VALUE": the entries given with a
/// value, then each bare NAME that `lookup` knows and that no entry gave
/// (an elevated relaunch receives the values of the instance that asked).
std::vector<std::string>
forwardedEnvironment(const std::vector<std::string>& requested,
                     const std::function<const char*(const char*)>& lookup);

/// The user side of this process: elevated when it runs as root and
/// PKEXEC_UID (or SUDO_UID and SUDO_GID) names another user, plain
/// otherwise. `lookup` reads the environment. Nothing, with `error` set, when
/// the named user has no account.
std::optional<UserSide> userSideOf(uid_t effectiveUid,
                                   const std::function<const char*(const char*)>& lookup,
                                   const std::vector<std::string>& forwarded,
                                   const std::string& workingDirectory, std::string& error);

} // namespace ovk::capture
