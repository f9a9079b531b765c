/*
 * Works out, before perf starts, whether the machine and the spool can hold a recording.
 * planKeeping turns the options into a Keeping, with a free-space reserve in file mode or a ring
 * size in memory mode, and refuses when that cannot be had. reserveRingRoom takes that Keeping's
 * ring size and CPU count and claims the matching disk space up front. Both measure the disk
 * through freeBytes and say the reason themselves when they refuse.
 */
#include "actions/StartKeeping.h"

#include "perf/MachineProbe.h"

#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

std::uint64_t freeBytes(int folderFd) {
  struct statvfs info {};
  // A failed query counts as unlimited space, so planKeeping's comparison with the reserve lets
  // the recording through instead of refusing on an unknown.
  if (::fstatvfs(folderFd, &info) != 0)
    return UINT64_MAX;
  // f_bavail leaves out the blocks that only root may use, and the cast makes the product 64 bits
  // wide.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

} // namespace

std::optional<Keeping> planKeeping(const Workspace& workspace, const RecordingOptions& options) {
  const LockLimits limits = probeLockLimits();
  Keeping keeping;
  keeping.mode = options.mode;
  keeping.flight = options.flight;
  keeping.cpus = limits.cpus;
  keeping.pageBytes = limits.pageBytes;
  const std::uint64_t free = freeBytes(workspace.spool.fd());
  if (options.mode == RecordingMode::File) {
    keeping.reserveBytes = options.reserveMiB << 20;
    if (free < keeping.reserveBytes) {
      say("not recording into a file: the spool " + workspace.spool.path() + " has " +
          byteSizeText(free) + " free, below the reserve of " + byteSizeText(keeping.reserveBytes) +
          " (-reserve MIB lowers it)");
      return std::nullopt;
    }
    return keeping;
  }
  // Widened before the shift: 4096 MiB shifted by 20 in 32 bits would come out as 0.
  const std::uint64_t wanted = static_cast<std::uint64_t>(options.ringMiB) << 20;
  keeping.ringBytes = ringBytesWithinLimits(wanted, limits);
  if (keeping.ringBytes == 0) {
    say("perf may not lock even one page per CPU for its rings (kernel.perf_event_mlock_kb is " +
        std::to_string(limits.perfMlockKiB) + "): raise it with sysctl, or record as root");
    return std::nullopt;
  }
  if (keeping.ringBytes < wanted)
    keeping.notes.push_back(
        "memory mode: the ring per CPU is " + byteSizeText(keeping.ringBytes) + " instead of " +
        byteSizeText(wanted) + ": kernel.perf_event_mlock_kb (" +
        std::to_string(limits.perfMlockKiB) +
        " KiB per CPU) and RLIMIT_MEMLOCK bound what a user without CAP_IPC_LOCK may lock; "
        "raise them, or record as root");
  return keeping;
}

bool reserveRingRoom(const Workspace& workspace, const std::string& id, const Keeping& keeping) {
  // perf's header, its build ids and the machine's description beside the rings.
  constexpr std::uint64_t kSlackBytes = 4u << 20;
  // With rings of 64 MiB on 8 CPUs this is 8 * 64 + 4 = 516 MiB.
  const std::uint64_t room = keeping.ringBytes * keeping.cpus + kSlackBytes;
  const io::UniqueFd folder(
      ::openat(workspace.spool.fd(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const io::UniqueFd fd(!folder
                            ? -1
                            : ::openat(folder.get(), kRingRoomFile,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // posix_fallocate returns its error instead of setting errno, while a failed openat leaves it in
  // errno, which has to be read before freeBytes makes another system call.
  const int error = !fd ? errno : ::posix_fallocate(fd.get(), 0, static_cast<off_t>(room));
  const std::uint64_t free = !folder ? 0 : freeBytes(folder.get());
  if (error == 0)
    return true;
  if (error == ENOSPC)
    say("not recording: the spool " + workspace.spool.path() + " has " + byteSizeText(free) +
        " free on its disk, less than the " + byteSizeText(room) +
        " perf writes its rings out into at the stop; free some space there, or lower "
        "-buffersize");
  else
    say("cannot reserve the rings' room in the spool " + workspace.spool.path() + ": " +
        std::strerror(error));
  return false;
}

} // namespace ovk::recorder
