/*
 * Turns the limits on locked memory into a ring size, and recording modes and byte counts into
 * text. The ring size starts at the largest power of two of pages within the wish and is halved
 * until the rings of all CPUs fit.
 */
#include "profiles/RecordingMode.h"

#include <cstdio>

namespace ovk::recorder {

const char* modeName(RecordingMode mode) {
  return mode == RecordingMode::File ? "file" : "memory";
}

std::uint64_t ringBytesWithinLimits(std::uint64_t wantedBytes, const LockLimits& limits) {
  const std::uint64_t page = limits.pageBytes == 0 ? 4096 : limits.pageBytes;
  std::uint64_t pages = 1;
  while (pages * 2 * page <= wantedBytes)
    pages *= 2;
  if (pages * page > wantedBytes)
    return 0;
  if (limits.unlimited)
    return pages * page;
  const std::uint64_t cpus = limits.cpus == 0 ? 1 : limits.cpus;
  // The kernel's accounting: every ring's pages plus its header page count
  // against perf_event_mlock_kb times the CPUs; what exceeds that is pinned
  // against RLIMIT_MEMLOCK.
  const std::uint64_t freePages = limits.perfMlockKiB * 1024 / page * cpus;
  const std::uint64_t pinnablePages = limits.memlockBytes / page;
  // With 4 KiB pages, 8 CPUs, 516 KiB and 8 MiB, 1032 pages are free and 2048 pinnable: 512 pages
  // need 4104, too many; 256 need 2056, so a 16 MiB wish yields 1 MiB.
  for (; pages >= 1; pages /= 2) {
    const std::uint64_t needed = (pages + 1) * cpus;
    // The first test keeps the unsigned subtraction from wrapping.
    if (needed <= freePages || needed - freePages <= pinnablePages)
      return pages * page;
  }
  return 0;
}

std::string byteSizeText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  // Whole values print without a decimal: 1536 MiB becomes "1.5 GiB", 2048 MiB "2 GiB".
  if (unit == 0 || value == static_cast<double>(static_cast<std::uint64_t>(value)))
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value),
                  kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

} // namespace ovk::recorder
