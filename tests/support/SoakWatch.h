// What a soak measures over its cycles: open descriptors, resident memory,
// and the children left behind, orphans included.
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdio>

namespace ovk::test {

// Sanitizers keep freed memory in quarantine and add shadow memory, so the
// resident size says nothing about the library there: it is printed, not
// checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

constexpr long long kAllocatorSlack = 1 << 20;

class SoakWatch {
public:
  /// Starts watching; call after a few warm-up cycles, so that what is made
  /// once (caches, Qt's first-use state) is not counted.
  SoakWatch() {
    // Grandchildren whose parent ends are handed to this process rather than
    // to init, so an orphan shows up as a child too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    descriptors_ = openDescriptorCount();
    resident_ = residentBytes();
  }

  /// Checks what `cycles` cycles left behind and prints the figures: the
  /// resident size may grow by `bytesPerCycle` a cycle, and once by the
  /// allocator's slack (its arenas and free lists settle at their own pace).
  void check(const char* what, int cycles, double seconds, long long bytesPerCycle) {
    const long long growth =
        static_cast<long long>(residentBytes()) - static_cast<long long>(resident_);
    const double perCycle = static_cast<double>(growth) / cycles;
    std::printf("%s: %d cycles in %.1f s, %.2f ms each; resident growth %lld KiB, %.0f B a "
                "cycle%s\n",
                what, cycles, seconds, 1000 * seconds / cycles, growth >> 10, perCycle,
                kResidentSizeMeaningful ? "" : " (not checked under a sanitizer)");
    EXPECT_EQ(openDescriptorCount(), descriptors_) << "descriptors leaked";
    if (kResidentSizeMeaningful) {
      EXPECT_LE(growth, kAllocatorSlack + cycles * bytesPerCycle) << "resident size grows";
    }
    EXPECT_EQ(childProcesses(), std::vector<long>{}) << "children left behind";
  }

private:
  std::size_t descriptors_ = 0;
  std::size_t resident_ = 0;
};

} // namespace ovk::test
