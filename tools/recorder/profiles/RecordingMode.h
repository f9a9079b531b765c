// How a recording keeps its data, and the limits that bound it.
//
// Memory mode, the default, records into one ring per CPU that perf
// overwrites from its oldest end: a recording left running for hours costs
// the rings' memory and nothing on disk until the stop writes out the most
// recent part. File mode (-filemode) writes everything perf records into
// the spool, and is bounded by a free-space reserve instead. Either ends by
// itself at its lifetime. Pure values and rules, so that each is tested on
// its own.
#pragma once

#include "profiles/CallGraph.h"

#include <cstdint>
#include <string>

namespace ovk::recorder {

enum class RecordingMode { Memory, File };

/// Memory mode's ring per CPU. The span it holds is this recording's own:
/// the start reads how fast perf fills its rings and divides the ring by
/// the busiest CPU's rate, with the profiles, the call graphs and the load
/// as they are.
inline constexpr std::uint32_t kDefaultRingMiB = 16;
inline constexpr std::uint32_t kMaxRingMiB = 1024;
/// What the default profiles wrote per CPU and second on this machine class
/// (999 samples a second with frame-pointer call stacks, and the task and
/// mapping records; 16 MiB hold about two and a half minutes at this rate).
/// Only the fallback: the span the start, -status and the notes tell rests
/// on it where perf's rings cannot be read (no right to look into perf) or
/// took nothing in the first second, and then says so.
inline constexpr std::uint64_t kExpectedBytesPerCpuSecond = 110'000;

/// A recording nobody stops ends by itself after this long: a day's
/// recording and its stop fit in it.
inline constexpr std::int64_t kDefaultLifetimeSeconds = 25 * 3600;
inline constexpr std::int64_t kMaxLifetimeSeconds = 7 * 24 * 3600;

/// File mode stops recording when the spool's file system has less free
/// space than this.
inline constexpr std::uint64_t kDefaultReserveMiB = 1024;

struct RecordingOptions {
  RecordingMode mode = RecordingMode::Memory;
  /// Memory mode: the ring per CPU asked for, in MiB (a power of two).
  std::uint32_t ringMiB = kDefaultRingMiB;
  std::int64_t lifetimeSeconds = kDefaultLifetimeSeconds;
  /// File mode: the free space to leave on the spool's file system, in MiB.
  std::uint64_t reserveMiB = kDefaultReserveMiB;
  /// Memory mode kept running for -snapshot: each snapshot writes out what
  /// the rings hold and recording goes on.
  bool flight = false;
  /// How perf follows the call stacks (-callgraph).
  CallGraph callGraph;
};

/// "memory" or "file", as the state file and the notes name the mode.
const char* modeName(RecordingMode mode);

/// What the kernel lets one user lock for perf's rings without
/// CAP_IPC_LOCK: kernel.perf_event_mlock_kb for each online CPU, and beyond
/// that the process's RLIMIT_MEMLOCK. Each ring costs its pages and one more.
struct LockLimits {
  bool unlimited = false; ///< root, or CAP_IPC_LOCK
  std::uint64_t perfMlockKiB = 516;
  std::uint64_t memlockBytes = 8u << 20;
  unsigned cpus = 1;
  std::uint64_t pageBytes = 4096;
};

/// The largest ring per CPU, at most `wantedBytes` and a power of two of
/// pages, that perf may map on every CPU under `limits`; 0 when not even
/// one page fits.
std::uint64_t ringBytesWithinLimits(std::uint64_t wantedBytes, const LockLimits& limits);

/// "16 MiB", "512 KiB", "1.5 GiB".
std::string byteSizeText(std::uint64_t bytes);

} // namespace ovk::recorder
