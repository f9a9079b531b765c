// Whole reads and writes: every byte arrives although a signal interrupts
// the calls over and over, the errors come back as errno, and a limit holds.
#include "io/DescriptorIo.h"

#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using ovk::io::UniqueFd;

std::atomic<int> interruptions{0};
void countInterruption(int) {
  interruptions.fetch_add(1, std::memory_order_relaxed);
}

// SIGALRM every millisecond, without SA_RESTART, so that blocked reads and
// writes keep returning early (EINTR or a short count) while it is in force.
class InterruptingTimer {
public:
  InterruptingTimer() {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~InterruptingTimer() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }

private:
  struct sigaction previous_ {};
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// One 8 MB transfer through a pipe; false when a byte went missing.
void transfer(const std::string& sent) {
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(ovk::io::makePipe(readEnd, writeEnd));
  std::string received;
  bool readOk = false;
  // The reader is a thread of this process, so the signal lands on either.
  std::thread reader([&] { readOk = ovk::io::readAll(readEnd.get(), received); });
  const bool written = ovk::io::writeAll(writeEnd.get(), sent);
  const int writeError = errno;
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(written) << std::strerror(writeError);
  EXPECT_TRUE(readOk);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(DescriptorIo, EveryByteCrossesAPipeWhileSignalsInterruptBothEnds) {
  const std::string sent = pattern(8 << 20);
  interruptions = 0;
  const InterruptingTimer timer;
  // Until the signal has cut into the calls a few times: a fast machine may
  // move the whole of one transfer between two of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    transfer(sent);
  } while (!HasFailure() && interruptions.load() < 20 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(interruptions.load(), 20);
}

TEST(DescriptorIo, AFailedWriteOrReadComesBackAsErrno) {
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(ovk::io::makePipe(readEnd, writeEnd));
  readEnd.reset();
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(ovk::io::writeAll(writeEnd.get(), "nobody reads this"));
  EXPECT_EQ(errno, EPIPE);
  std::signal(SIGPIPE, previous);

  std::string text = "kept";
  EXPECT_FALSE(ovk::io::readAll(writeEnd.get(), text)); // a pipe's write end
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(text, "kept");
}

TEST(DescriptorIo, ALimitStopsAReadThatGoesOnTooLong) {
  UniqueFd readEnd, writeEnd;
  ASSERT_TRUE(ovk::io::makePipe(readEnd, writeEnd));
  ASSERT_TRUE(ovk::io::writeAll(writeEnd.get(), std::string(1000, 'x')));
  writeEnd.reset();
  std::string text;
  EXPECT_FALSE(ovk::io::readAll(readEnd.get(), text, 999));
  EXPECT_EQ(errno, EFBIG);
}

TEST(DescriptorIo, SmallFilesReadWholeOrNameWhyNot) {
  std::string text = "old";
  ASSERT_TRUE(ovk::io::readSmallFile("/proc/self/stat", text));
  EXPECT_EQ(text.rfind(std::to_string(::getpid()) + " (", 0), 0u) << text;

  EXPECT_FALSE(ovk::io::readSmallFile("/nonexistent/ovk-io-test", text));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(text.empty());

  EXPECT_FALSE(ovk::io::readSmallFile("/proc/self/stat", text, 4));
  EXPECT_EQ(errno, EFBIG);
}

} // namespace
