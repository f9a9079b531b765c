// SIGUSR1 as a flight's trigger: each one makes the pipe readable and is
// taken once; after the flight one more neither ends the tool nor writes
// into whatever descriptor took the pipe's number.
#include "flight/FlightInputs.h"

#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ovk::capture;

namespace {

// The other end of the pipe whose read end is `readEnd`.
int writeEndOf(int readEnd) {
  struct stat pipe {};
  if (::fstat(readEnd, &pipe) != 0)
    return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat info {};
    if (fd != readEnd && ::fstat(fd, &info) == 0 && info.st_dev == pipe.st_dev &&
        info.st_ino == pipe.st_ino)
      return fd;
  }
  return -1;
}

} // namespace

TEST(SnapshotSignal, EachSignalIsTakenOnceAndNoneIsWrittenAfterTheFlight) {
  int writeEnd = -1;
  {
    SnapshotSignal usr1;
    ASSERT_GE(usr1.fd(), 0);
    EXPECT_FALSE(usr1.take());
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    pollfd wait{usr1.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    EXPECT_TRUE(usr1.take());
    EXPECT_FALSE(usr1.take()) << "two signals before one take are one trigger";
    writeEnd = writeEndOf(usr1.fd());
    ASSERT_GE(writeEnd, 0);
  }
  ASSERT_EQ(::fcntl(writeEnd, F_GETFD), -1) << "the pipe outlived its SnapshotSignal";
  ovk::io::UniqueFd readEnd, other;
  ASSERT_TRUE(ovk::io::makePipe(readEnd, other));
  ASSERT_EQ(::dup2(other.get(), writeEnd), writeEnd);
  const ovk::io::UniqueFd reused(writeEnd);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  pollfd wait{readEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 0), 0) << "a signal after the flight wrote into a reused descriptor";
}
