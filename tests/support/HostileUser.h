// A local user made for one test, to play another user of the machine
// against code that runs as root: made with useradd, removed with userdel
// when the object goes. Where the test does not run as root, or the system
// will not make users, the test is skipped with the reason.
#pragma once

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovk::test {

/// useradd and userdel take the account files' locks: tests that run side
/// by side may find them taken for a moment (exit status 1 or 10), so such
/// an attempt is made again until a deadline.
inline int runOnAccounts(const std::vector<std::string>& argv) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int status = runProgram(argv);
    if ((status != 1 && status != 10) || std::chrono::steady_clock::now() > deadline)
      return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class HostileUser {
public:
  /// Makes the user, or says in `whyNot` why it cannot be made.
  static std::optional<HostileUser> make(std::string& whyNot) {
    if (::geteuid() != 0) {
      whyNot = "playing another user needs root to make one";
      return std::nullopt;
    }
    static int counter = 0;
    const std::string name = "ovkt" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    const std::string home = "/nonexistent-" + name;
    const int made = runOnAccounts(
        {"/usr/sbin/useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", "-G", "users", name});
    if (made != 0) {
      whyNot = "useradd could not make a test user (exit status " + std::to_string(made) + ")";
      return std::nullopt;
    }
    passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
      runOnAccounts({"/usr/sbin/userdel", name});
      whyNot = "the user useradd made is not known to getpwnam";
      return std::nullopt;
    }
    HostileUser user;
    user.name = name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.home = entry->pw_dir;
    return user;
  }

  HostileUser() = default;
  HostileUser(HostileUser&& other) noexcept
      : name(std::move(other.name)), uid(other.uid), gid(other.gid), home(other.home) {
    other.name.clear();
  }
  HostileUser& operator=(HostileUser&&) = delete;
  ~HostileUser() {
    if (!name.empty())
      runOnAccounts({"/usr/sbin/userdel", name});
  }

  /// Runs `argv` as this user, with its group alone; its exit status.
  int run(const std::vector<std::string>& argv, const std::string& cwd = "") const {
    return runProgram(argv, {}, cwd, ovk::process::Credential{uid, gid, {}});
  }
  /// A folder of this user's (0755) inside `parent`.
  std::filesystem::path makeFolder(const std::filesystem::path& parent,
                                   const std::string& leaf) const {
    const auto path = parent / leaf;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    return path;
  }

  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

#define OVK_MAKE_HOSTILE_USER(variable)                                                            \
  std::string variable##WhyNot;                                                                    \
  auto variable##Made = ::ovk::test::HostileUser::make(variable##WhyNot);                          \
  if (!variable##Made)                                                                             \
    GTEST_SKIP() << variable##WhyNot;                                                              \
  const ::ovk::test::HostileUser& variable = *variable##Made

/// What a root-owned target looks like, to show afterwards it is untouched.
struct FileSnapshot {
  bool exists = false;
  std::string content;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  nlink_t links = 0;

  static FileSnapshot of(const std::filesystem::path& path) {
    FileSnapshot snapshot;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      return snapshot;
    snapshot.exists = true;
    snapshot.owner = info.st_uid;
    snapshot.group = info.st_gid;
    snapshot.mode = info.st_mode;
    snapshot.links = info.st_nlink;
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      snapshot.content.assign(std::istreambuf_iterator<char>(in), {});
    }
    return snapshot;
  }
  bool operator==(const FileSnapshot& o) const {
    return exists == o.exists && content == o.content && owner == o.owner && group == o.group &&
           mode == o.mode;
  }
};

inline std::ostream& operator<<(std::ostream& out, const FileSnapshot& s) {
  return out << (s.exists ? "" : "missing ") << "owner " << s.owner << ":" << s.group << " mode "
             << std::oct << s.mode << std::dec << " content " << s.content.size() << " bytes";
}

} // namespace ovk::test
