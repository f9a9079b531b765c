// A small tmpfs that only this test process and its children see.
//
// The process moves into a mount namespace of its own, with every mount made
// private there, so nothing mounted here shows on the machine and the mounts
// go away with the process even if a test dies half-way. Needs CAP_SYS_ADMIN
// (root outside a restricted container); otherwise whyNot() says why not.
#pragma once

#include "TestSupport.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ovk::test {

class PrivateTmpfs {
public:
  /// Mounts a tmpfs with `options` (such as "size=256k") on a new folder.
  explicit PrivateTmpfs(const std::string& options) : dir_("tmpfs") {
    if (!enterPrivateNamespace(whyNot_))
      return;
    if (::mount("ovk-test", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      whyNot_ = "mount tmpfs: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_)
      ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return dir_.path() / name; }

  /// Makes the whole file system read-only, or writable again.
  bool setReadOnly(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.path().c_str(), nullptr, flags, nullptr) == 0;
  }

private:
  static bool enterPrivateNamespace(std::string& whyNot) {
    static const std::string failure = [] {
      if (::unshare(CLONE_NEWNS) != 0)
        return "unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "make / private: " + std::string(std::strerror(errno));
      return std::string();
    }();
    whyNot = failure;
    return failure.empty();
  }

  TempDir dir_;
  bool mounted_ = false;
  std::string whyNot_;
};

} // namespace ovk::test
