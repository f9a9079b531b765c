/*
 * Drives OVK::OS::memCopy through a table of null, fitting and too-small cases, and checks its
 * result, errno, the destination bytes and the calls to the invalid-parameter handler. Each row
 * gets a fresh area, probe and errno value and makes one call. The effect is then judged against a
 * second area, built from what the row says should have happened, so a new case needs only a new
 * row.
 */
#include "InvalidParameterProbe.h"

#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

namespace {

constexpr unsigned char kSentinel = 0xAA;
// No row expects this value from the copy itself, so an errno left alone can be told from one that
// was written, even with 0.
constexpr int kUntouchedErrno = 12345;

// A destination of 8 bytes at offset 8 of a 24-byte area; everything around
// it must keep the sentinel whatever the copy does.
struct Area {
  std::array<unsigned char, 24> bytes;
  Area() { bytes.fill(kSentinel); }
  unsigned char* destination() { return bytes.data() + 8; }
};

// The values are distinct and are neither 0 nor the sentinel, so a copied byte cannot pass for a
// zeroed, untouched or shifted one.
const unsigned char kSource[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

enum class Dest { Null, Valid };
enum class Src { Null, Valid };
enum class After { Untouched, Copied, Zeroed };

TEST(MemCopy, FollowsTheBoundedCopyRules) {
  struct Row {
    const char* what;
    std::uint64_t count;
    Dest destination;
    Src source;
    std::uint64_t destinationSize;
    int result;
    int errnoAfter; // kUntouchedErrno: not written
    After after;
  };
  const Row rows[] = {
      {"count 0, both null", 0, Dest::Null, Src::Null, 8, 0, kUntouchedErrno, After::Untouched},
      {"count 0, null source", 0, Dest::Valid, Src::Null, 8, 0, kUntouchedErrno, After::Untouched},
      {"count 0, no room", 0, Dest::Valid, Src::Valid, 0, 0, kUntouchedErrno, After::Untouched},
      {"null destination", 4, Dest::Null, Src::Valid, 8, EINVAL, EINVAL, After::Untouched},
      {"null destination and source", 4, Dest::Null, Src::Null, 8, EINVAL, EINVAL,
       After::Untouched},
      {"fits", 4, Dest::Valid, Src::Valid, 8, 0, kUntouchedErrno, After::Copied},
      {"fits exactly", 8, Dest::Valid, Src::Valid, 8, 0, kUntouchedErrno, After::Copied},
      {"null source", 4, Dest::Valid, Src::Null, 8, EINVAL, EINVAL, After::Zeroed},
      {"null source, small destination", 8, Dest::Valid, Src::Null, 3, EINVAL, EINVAL,
       After::Zeroed},
      {"too small", 8, Dest::Valid, Src::Valid, 4, ERANGE, ERANGE, After::Zeroed},
      {"one short", 8, Dest::Valid, Src::Valid, 7, ERANGE, ERANGE, After::Zeroed},
      {"no room at all", 1, Dest::Valid, Src::Valid, 0, ERANGE, ERANGE, After::Zeroed},
  };
  static_assert(EINVAL == 22 && ERANGE == 34, "the error numbers callers compare with");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Area area;
    void* destination = row.destination == Dest::Valid ? area.destination() : nullptr;
    const void* source = row.source == Src::Valid ? kSource : nullptr;
    ovk::test::InvalidParameterProbe handler;
    // Set after the probe is built, so nothing its constructor does to errno can reach the check
    // below.
    errno = kUntouchedErrno;
    EXPECT_EQ(OVK::OS::memCopy(destination, row.destinationSize, source, row.count), row.result);
    EXPECT_EQ(errno, row.errnoAfter);
    // Where the runtime has a handler, every failing row calls it once, with
    // errno already set; no succeeding row does.
    const bool failing = row.result != 0;
    EXPECT_EQ(handler.calls(), failing && handler.runtimeHasHandler() ? 1 : 0);
    if (handler.calls() > 0) {
      EXPECT_EQ(handler.errnoSeen(), row.result);
    }

    // Starts as all sentinel, which is already the full expectation for the Untouched rows.
    Area expected;
    if (row.after == After::Copied)
      std::copy(kSource, kSource + row.count, expected.destination());
    // The zeroes cover destinationSize bytes, not count: "too small" has count 8 and size 4, so
    // offsets 8 to 11 become 0 and offset 12 onwards keeps the sentinel.
    if (row.after == After::Zeroed)
      std::fill(expected.destination(), expected.destination() + row.destinationSize, 0);
    EXPECT_EQ(area.bytes, expected.bytes);
  }
}

} // namespace
