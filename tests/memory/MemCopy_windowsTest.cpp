// The bounded copy next to the C runtime's own memcpy_s, in the same program:
// the same result, errno and destination bytes in every case.
//
// Not the handler calls: with mingw-w64 on msvcrt.dll, a handler installed
// through _set_invalid_parameter_handler is kept by mingw's start-up code,
// and msvcrt.dll's memcpy_s never calls it; memCopy does (MemCopyTest.cpp
// counts them). Nor the end of the process without a handler: mingw's
// start-up code installs one that returns, and Wine's msvcrt.dll returns
// without one.
#include "InvalidParameterProbe.h"

#include <OvkPlatform/SystemHelpers.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

struct Outcome {
  int result;
  int errnoAfter;
  std::array<unsigned char, 16> bytes;
  bool operator==(const Outcome& o) const {
    return result == o.result && errnoAfter == o.errnoAfter && bytes == o.bytes;
  }
};

template <class Copy>
Outcome run(Copy copy, bool nullDestination, std::size_t destinationSize, bool nullSource,
            std::size_t count) {
  Outcome o{};
  o.bytes.fill(0xAA);
  const unsigned char source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A handler that returns, so that the runtime's checks come back.
  ovk::test::InvalidParameterProbe handler;
  errno = 12345;
  o.result = copy(nullDestination ? nullptr : o.bytes.data() + 4, destinationSize,
                  nullSource ? nullptr : source, count);
  o.errnoAfter = errno;
  return o;
}

TEST(MemCopy, BehavesAsTheRuntimesMemcpyS) {
  const auto ours = [](void* d, std::size_t n, const void* s, std::size_t c) {
    return OVK::OS::memCopy(d, n, s, c);
  };
  const auto runtimes = [](void* d, std::size_t n, const void* s, std::size_t c) {
    return static_cast<int>(memcpy_s(d, n, s, c));
  };
  const struct {
    bool nullDestination;
    std::size_t destinationSize;
    bool nullSource;
    std::size_t count;
  } rows[] = {
      {false, 8, false, 0}, {true, 8, true, 0},   {true, 8, false, 4}, {false, 8, false, 4},
      {false, 8, false, 8}, {false, 8, true, 4},  {false, 3, true, 8}, {false, 4, false, 8},
      {false, 7, false, 8}, {false, 0, false, 1}, {true, 0, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "destination " << (row.nullDestination ? "null" : "valid") << " of "
                 << row.destinationSize << ", source " << (row.nullSource ? "null" : "valid")
                 << ", count " << row.count);
    const Outcome expected =
        run(runtimes, row.nullDestination, row.destinationSize, row.nullSource, row.count);
    const Outcome actual =
        run(ours, row.nullDestination, row.destinationSize, row.nullSource, row.count);
    EXPECT_EQ(actual.result, expected.result);
    EXPECT_EQ(actual.errnoAfter, expected.errnoAfter);
    EXPECT_EQ(actual.bytes, expected.bytes);
  }
}

} // namespace
