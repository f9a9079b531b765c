/*
 * Works out which user a root process acts for, and gives that user a folder tree and a ZIP that
 * root made. The environment names the user, and the ids are believed only after they parse
 * strictly and agree with the account database. The hand-over then walks the tree by descriptors,
 * changing each entry relative to its open parent and not by its full path. A failure inside the
 * tree does not stop the walk: the rest is still handed over, and `error` keeps the last failure
 * met.
 */
#include "output/Elevation.h"

#include "io/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

// Each level of the walk keeps two descriptors open, the folder's and its listing's, so this
// bounds descriptors as well as recursion. The top folder is depth 0, and depth 64 is still read.
constexpr int kMaxDepth = 64;

// A uid or gid as the elevation tools write it: plain decimal digits, no
// sign, no space, no leading zero, below (uid_t)-1 (which means "no change"
// to chown). Anything else is refused, never read as something else.
std::optional<unsigned long> parseId(const char* text) {
  // Ten digits are enough for the largest 32-bit id and keep the sum below from overflowing a
  // 64-bit unsigned long. "0" passes, "007" does not.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10 ||
      (text[0] == '0' && text[1] != '\0'))
    return std::nullopt;
  unsigned long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
  }
  // 4294967294 is the largest id accepted.
  if (value >= UINT_MAX)
    return std::nullopt;
  return value;
}

struct Account {
  gid_t primary;
  std::vector<gid_t> groups;
};

std::optional<Account> accountOf(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  // The strings in `entry` point into this buffer, so it has to outlive the use of pw_name below.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  Account account{found->pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist fails and sets count to the number needed. With 80
  // groups the first call fails at 64, the array grows to 96, and the second call sets count to
  // 80, to which the array is then cut. count must be set to the new size before each retry,
  // because the call reads it as the capacity.
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

std::string refusal(const char* name, const char* value, const std::string& why) {
  return std::string(name) + " is '" + value + "', " + why + "; nothing was recorded";
}

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::string failure(const std::string& what, const std::string& path) {
  return "cannot hand " + path + " over (" + what + "): " + std::strerror(errno);
}

// Hands over everything inside the open folder `dir` (shown as `path`).
bool handOverInside(int dir, const HandOverTarget& target, const std::string& path, int depth,
                    std::string& error) {
  if (depth > kMaxDepth) {
    error = "cannot hand " + path + " over: folders nested too deep";
    return false;
  }
  // The listing gets a descriptor of its own because closedir will close it, while `dir` belongs
  // to the caller and is still needed for the calls relative to it.
  ovk::io::UniqueFd listFd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listFd) {
    error = failure("open", path);
    return false;
  }
  DIR* listing = ::fdopendir(listFd.get());
  if (listing == nullptr) {
    error = failure("list", path);
    return false;
  }
  listFd.release(); // closedir closes it
  bool ok = true;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    const std::string child = path + "/" + name;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = failure("stat", child);
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // The entry may have been replaced since fstatat looked at it. O_NOFOLLOW and O_DIRECTORY
      // make the open fail if it is no longer a real folder, and fchown acts on exactly what was
      // opened.
      const ovk::io::UniqueFd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || ::fchown(sub.get(), target.uid, target.gid) != 0) {
        error = failure("folder", child);
        ok = false;
        continue;
      }
      // The call stands before `&& ok` so that an earlier failure does not skip this subfolder.
      ok = handOverInside(sub.get(), target, child, depth + 1, error) && ok;
    } else if (::fchownat(dir, name.c_str(), target.uid, target.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      error = failure("file", child);
      ok = false;
    }
  }
  ::closedir(listing);
  return ok;
}

// The folder holding `path`, opened, and the last component of `path`.
// Components above the last are the user's own path and are followed.
bool openParent(const std::string& path, ovk::io::UniqueFd& parent, std::string& name) {
  const std::filesystem::path value(path);
  name = value.filename().string();
  const std::string folder = value.parent_path().empty() ? "/" : value.parent_path().string();
  // O_PATH suffices, as the descriptor is just the starting point for the *at calls. A path ending
  // in a slash has an empty last component and gives false.
  parent.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return parent.isOpen() && !name.empty();
}

} // namespace

std::optional<HandOverTarget> handOverTarget(uid_t effectiveUid,
                                             const std::function<const char*(const char*)>& lookup,
                                             std::string& error) {
  // The caller tells "nobody asked" from "refuse" by whether `error` is empty, so an old message
  // must not survive.
  error.clear();
  if (effectiveUid != 0)
    return std::nullopt;
  // pkexec's variable wins: sudo may have started the pkexec.
  const char* uidName = lookup("PKEXEC_UID") != nullptr ? "PKEXEC_UID" : "SUDO_UID";
  const char* uidText = lookup(uidName);
  if (uidText == nullptr)
    return std::nullopt;
  const auto uid = parseId(uidText);
  if (!uid) {
    error = refusal(uidName, uidText, "not the plain decimal uid of an account");
    return std::nullopt;
  }
  const auto account = accountOf(static_cast<uid_t>(*uid));
  if (!account) {
    error = refusal(uidName, uidText, "which names no account here");
    return std::nullopt;
  }
  // Root asking for itself ends here, before SUDO_GID is looked at, so a bad group cannot refuse
  // that run.
  if (*uid == 0)
    return std::nullopt;
  // PKEXEC_UID comes without a group variable, so the account's primary group is used.
  if (std::strcmp(uidName, "PKEXEC_UID") == 0)
    return HandOverTarget{static_cast<uid_t>(*uid), account->primary};
  const char* gidText = lookup("SUDO_GID");
  const auto gid = parseId(gidText);
  if (!gid) {
    error = refusal("SUDO_GID", gidText != nullptr ? gidText : "", "not a plain decimal gid");
    return std::nullopt;
  }
  // The list includes the primary group, since getgrouplist adds the group it is passed.
  if (std::find(account->groups.begin(), account->groups.end(), static_cast<gid_t>(*gid)) ==
      account->groups.end()) {
    error = refusal("SUDO_GID", gidText, "not a group of the account " + std::string(uidText));
    return std::nullopt;
  }
  return HandOverTarget{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

bool handOver(const HandOverTarget& target, const std::string& folder, const std::string& zip,
              std::string& error) {
  bool ok = true;
  {
    ovk::io::UniqueFd parent;
    std::string name;
    if (!openParent(folder, parent, name)) {
      error = failure("open its parent", folder);
      return false;
    }
    const ovk::io::UniqueFd dir(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fchown(dir.get(), target.uid, target.gid) != 0) {
      error = failure("folder", folder);
      return false;
    }
    ok = handOverInside(dir.get(), target, folder, 0, error);
  }
  // Tried even when part of the tree failed, but not when the folder itself could not be opened or
  // changed.
  if (!zip.empty()) {
    ovk::io::UniqueFd parent;
    std::string name;
    if (!openParent(zip, parent, name) ||
        ::fchownat(parent.get(), name.c_str(), target.uid, target.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      error = failure("file", zip);
      ok = false;
    }
  }
  return ok;
}

} // namespace ovk::capture
