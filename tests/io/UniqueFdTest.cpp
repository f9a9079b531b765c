// A descriptor is closed exactly once, by whoever holds it last.
#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ovk::io::UniqueFd;

// F_GETFD only reads the descriptor's flags, so probing a number changes nothing; it fails with -1
// once the number is closed.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnScopeAndHandsOnByMoveAndRelease) {
  int first = -1;
  {
    const UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    first = fd.get();
    ASSERT_TRUE(fd);
    EXPECT_TRUE(isOpen(first));
  }
  // Probed before anything else is opened: the kernel hands out the lowest free number, which
  // would make this one look open again.
  EXPECT_FALSE(isOpen(first));

  UniqueFd moved;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int number = fd.get();
    moved = std::move(fd);
    EXPECT_FALSE(fd.isOpen());
    EXPECT_EQ(moved.get(), number);
  }
  // The moved-from object is destroyed by now, so this shows that its destructor closed nothing.
  EXPECT_TRUE(isOpen(moved.get()));

  const int released = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(UniqueFd, ResetClosesTheOldOneOnlyAndKeepsErrno) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = fd.get();
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A marker value: reset() closes the old descriptor on the way and must still leave the caller's
  // errno alone.
  errno = ENOSPC;
  fd.reset(next);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(isOpen(old));
  EXPECT_TRUE(isOpen(next));
  // The same number again must not close what it holds.
  fd.reset(next);
  EXPECT_TRUE(isOpen(next));
  fd.reset();
  EXPECT_FALSE(isOpen(next));
}

TEST(UniqueFd, CloseNowSaysWhetherTheCloseWentWell) {
  UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int number = fd.get();
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd);
  EXPECT_FALSE(isOpen(number));
  // Cleared so that EBADF can only come from this second close.
  errno = 0;
  EXPECT_FALSE(fd.close()) << "nothing held";
  EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, PipeEndsAreCloseOnExec) {
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(ovk::io::makePipe(readEnd, writeEnd));
  // Without the flag, a started program would inherit the end, and an inherited write end keeps
  // the reader from seeing end of file.
  EXPECT_NE(::fcntl(readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

} // namespace
