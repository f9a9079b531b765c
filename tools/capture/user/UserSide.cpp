/*
 * Works out for whom an elevated process acts and prepares what is needed to run programs as that
 * user. userSideOf drives it: it asks handOverTarget whether there is such a user, lookUpUser
 * reads the account, and the UserSide constructor turns that into the credential, environment and
 * working directory for children. dropToUser is the other route, changing this process itself,
 * after which the constructor sets no credential any more.
 */
#include "user/UserSide.h"

#include "output/Elevation.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace ovk::capture {

std::optional<AskingUser> lookUpUser(uid_t uid, gid_t gid, std::string& error) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    error = "the user " + std::to_string(uid) +
            " who asked for the elevation has no account here; nothing was recorded";
    return std::nullopt;
  }
  AskingUser user;
  user.uid = uid;
  // A gid of -1 means none was given, so the account's own primary group is used.
  user.gid = gid == static_cast<gid_t>(-1) ? entry.pw_gid : gid;
  user.name = entry.pw_name;
  user.home = entry.pw_dir;
  // An empty shell field in the passwd entry stands for /bin/sh.
  user.shell = entry.pw_shell != nullptr && entry.pw_shell[0] != '\0' ? entry.pw_shell : "/bin/sh";
  // The groups initgroups would give: the group file's, with the primary.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and puts the needed number in count. With
  // 70 groups the first call fails at 64, the array grows to 86, and the second call sets count to
  // 70, which the resize below trims to.
  while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  user.groups = groups;
  return user;
}

std::vector<std::string> userEnvironment(const AskingUser& user,
                                         const std::vector<std::string>& forwarded) {
  std::vector<std::string> environment{"HOME=" + user.home, "USER=" + user.name,
                                       "LOGNAME=" + user.name, "SHELL=" + user.shell,
                                       std::string("PATH=") + kUserSearchPath};
  // rfind with position 0 can match only at the start, so this is a prefix test: LD_PRELOAD=x is
  // dropped, while OLD_X=1 passes.
  for (const auto& entry : forwarded)
    if (entry.rfind("LD_", 0) != 0)
      environment.push_back(entry);
  return environment;
}

std::vector<std::string>
forwardedEnvironment(const std::vector<std::string>& requested,
                     const std::function<const char*(const char*)>& lookup) {
  std::vector<std::string> forwarded;
  // The "=" is part of the comparison, so a forwarded AB=1 does not count as giving A.
  const auto given = [&](const std::string& name) {
    for (const auto& entry : forwarded)
      if (entry.compare(0, name.size() + 1, name + "=") == 0)
        return true;
    return false;
  };
  // Entries with a value go first, so they win over a bare name wherever it stands, and the first
  // of two values wins. For A, A=1, A=2, B with B=5 in the environment, the result is A=1, B=5.
  for (const auto& entry : requested)
    if (entry.find('=') != std::string::npos && !given(entry.substr(0, entry.find('='))))
      forwarded.push_back(entry);
  for (const auto& entry : requested) {
    if (entry.find('=') != std::string::npos || given(entry))
      continue;
    if (const char* value = lookup(entry.c_str()))
      forwarded.push_back(entry + "=" + value);
  }
  return forwarded;
}

UserSide::UserSide(AskingUser user, const std::vector<std::string>& forwarded,
                   std::string workingDirectory)
    : user_(std::move(user)) {
  RunAs as;
  // Once this process has become the user, its children simply inherit that.
  if (::geteuid() == 0)
    as.credential = ovk::process::Credential{user_->uid, user_->gid, user_->groups};
  // Set whether or not a credential is needed. The account is read through user_, because the
  // parameter was moved from in the initializer list.
  as.environment = userEnvironment(*user_, forwarded);
  as.workingDirectory = std::move(workingDirectory);
  runAs_ = std::move(as);
}

bool dropToUser(const AskingUser& user, std::string& error) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // Groups and gid change while the process is still root; after setresuid it would no longer have
  // the right to change them. The IDs are then read back, and the closing attempt to become root
  // again has to fail, since its success would mean the drop is not final.
  if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0 || ::getresuid(&ruid, &euid, &suid) != 0 ||
      ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != user.uid || euid != user.uid ||
      suid != user.uid || rgid != user.gid || egid != user.gid || sgid != user.gid ||
      ::setresuid(0, 0, 0) == 0) {
    error = "cannot become the user " + user.name + " who asked: " + std::strerror(errno) +
            "; nothing was recorded";
    return false;
  }
  return true;
}

uid_t UserSide::owner() const {
  return user_ ? user_->uid : ::geteuid();
}

gid_t UserSide::group() const {
  return user_ ? user_->gid : ::getegid();
}

std::optional<UserSide> userSideOf(uid_t effectiveUid,
                                   const std::function<const char*(const char*)>& lookup,
                                   const std::vector<std::string>& forwarded,
                                   const std::string& workingDirectory, std::string& error) {
  // An empty result has two meanings, told apart by the error text: with text the lookup failed,
  // without it this is a plain run.
  const auto target = handOverTarget(effectiveUid, lookup, error);
  if (!target && !error.empty())
    return std::nullopt;
  if (!target)
    return UserSide();
  auto user = lookUpUser(target->uid, target->gid, error);
  if (!user)
    return std::nullopt;
  return UserSide(std::move(*user), forwarded, workingDirectory);
}

} // namespace ovk::capture
