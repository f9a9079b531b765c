// The posix_spawn back end: glibc starts the child with a vfork-like clone
// and reports a failed exec as the call's result.
#include "process/SpawnPlan.h"

#include <spawn.h>

namespace ovk::process {
namespace {

// The spawn's settings, released on every path out.
class SpawnSettings {
public:
  SpawnSettings() {
    init_ = ::posix_spawn_file_actions_init(&actions_);
    if (init_ != 0)
      return;
    init_ = ::posix_spawnattr_init(&attributes_);
    if (init_ != 0)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  ~SpawnSettings() {
    if (init_ != 0)
      return;
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  int initError() const { return init_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

private:
  int init_ = 0;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

int addDescriptorActions(const SpawnPlan& plan, posix_spawn_file_actions_t* actions) {
  const SpawnOptions& options = plan.options;
  for (const auto& move : plan.moves)
    if (const int error = ::posix_spawn_file_actions_adddup2(actions, move.from, move.to))
      return error;
  // Before the close of the other descriptors, which takes the folder's.
  if (!options.workingDirectory.empty()) {
    if (const int error =
            ::posix_spawn_file_actions_addchdir_np(actions, options.workingDirectory.c_str()))
      return error;
  } else if (plan.directoryFd >= 0) {
    if (const int error = ::posix_spawn_file_actions_addfchdir_np(actions, plan.directoryFd))
      return error;
  }
  if (!options.closeOtherDescriptors)
    return 0;
  // The gaps below the highest kept descriptor one by one (closing one that
  // is not open is no error to glibc), everything above it at once.
  int next = 3;
  for (const int kept : plan.kept) {
    for (; next < kept; ++next)
      if (const int error = ::posix_spawn_file_actions_addclose(actions, next))
        return error;
    next = kept + 1;
  }
  return ::posix_spawn_file_actions_addclosefrom_np(actions, next);
}

int setAttributes(const SpawnPlan& plan, posix_spawnattr_t* attributes) {
  short flags = 0;
  if (plan.options.resetSignalMask) {
    sigset_t none;
    sigemptyset(&none);
    if (const int error = ::posix_spawnattr_setsigmask(attributes, &none))
      return error;
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (!sigisemptyset(&plan.defaults)) {
    if (const int error = ::posix_spawnattr_setsigdefault(attributes, &plan.defaults))
      return error;
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (plan.options.newSession)
    flags |= POSIX_SPAWN_SETSID;
  return ::posix_spawnattr_setflags(attributes, flags);
}

} // namespace

int spawnWithPosixSpawn(const SpawnPlan& plan, pid_t& pid) {
  SpawnSettings settings;
  if (const int error = settings.initError())
    return error;
  if (const int error = addDescriptorActions(plan, settings.actions()))
    return error;
  if (const int error = setAttributes(plan, settings.attributes()))
    return error;
  return ::posix_spawn(&pid, plan.options.program.c_str(), settings.actions(),
                       settings.attributes(), plan.argv.get(), plan.envp);
}

} // namespace ovk::process
