/*
 * Drives Cancellation with real signals that the test process sends to itself. A watcher thread
 * acts on them through four callbacks, which here only write to a Journal, while the test thread
 * moves through the stages with enter. Because the signals are handled on another thread, the
 * tests wait, with a bound, on a descriptor or on the journal before they check a signal's effect.
 */
#include "signals/Cancellation.h"
#include "signals/SignalPipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

using namespace ovk::capture;

namespace {

// What the watcher did, in order; guarded by its own lock, since the
// watcher writes while the test thread reads.
class Journal {
public:
  // Notifies after the lock is released, so that a woken waitFor can take it at once.
  void add(const std::string& entry) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
    }
    changed_.notify_all();
  }
  std::vector<std::string> entries() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Waits (bounded) until `count` entries are there.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is tested under the lock before sleeping and after each wake, so an entry added
    // earlier is not missed; after ten seconds without enough entries the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return entries_.size() >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The callbacks hold the journal by reference, so it must outlive the Cancellation; the tests
// declare it first.
Cancellation::Actions journalled(Journal& journal) {
  return {[&journal] { journal.add("cancel recording"); },
          [&journal] { journal.add("stop archiver"); },
          [&journal](int signal, bool first) {
            journal.add(std::string(first ? "first " : "again ") + std::to_string(signal));
          },
          [&journal](int signal) { journal.add("keep " + std::to_string(signal)); }};
}

// False on a timeout as well as on a poll error; a timeout of 0 asks about the present moment
// without waiting.
bool readable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) == 1;
}

} // namespace

TEST(Cancellation, EachStepGetsItsOwnCancel) {
  // The SIGINT, number 2, is noticed in each stage; a cancel follows only in those that have a
  // recording or an archiver to end.
  const struct {
    Stage stage;
    std::vector<std::string> done;
  } cases[] = {
      {Stage::Starting, {"first 2"}},
      {Stage::Recording, {"first 2", "cancel recording"}},
      {Stage::Stopping, {"first 2", "cancel recording"}},
      {Stage::Summarising, {"first 2"}},
      {Stage::Packing, {"first 2", "stop archiver"}},
      {Stage::Finished, {"first 2"}},
  };
  for (const auto& c : cases) {
    Journal journal;
    SignalPipe signals;
    {
      Cancellation cancellation(signals, journalled(journal));
      ASSERT_TRUE(cancellation.enter(c.stage));
      EXPECT_FALSE(readable(cancellation.wakeFd(), 0));
      ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
      ASSERT_TRUE(readable(cancellation.wakeFd(), 10000)) << "the main thread's waits end";
      cancellation.settle();
      EXPECT_EQ(cancellation.signal(), SIGINT);
      EXPECT_FALSE(cancellation.enter(Stage::Packing)) << "no step begins after a signal";
    }
    EXPECT_EQ(journal.entries(), c.done) << static_cast<int>(c.stage);
  }
}

TEST(Cancellation, LaterSignalsAreOnlyNoticed) {
  Journal journal;
  SignalPipe signals;
  {
    Cancellation cancellation(signals, journalled(journal));
    ASSERT_TRUE(cancellation.enter(Stage::Recording));
    ::kill(::getpid(), SIGTERM);
    // Both entries of SIGTERM are in before another signal goes out, so it is certain to be the
    // first.
    ASSERT_TRUE(journal.waitFor(2));
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(journal.waitFor(4));
    EXPECT_EQ(cancellation.signal(), SIGTERM) << "the first one decides the exit status";
  }
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"first 15", "cancel recording", "again 2", "again 1"}));
}

TEST(Cancellation, TheCancelWaitsForALaunchUnderWay) {
  // The main thread launches the stop command under the lock; a signal that
  // arrives meanwhile is acted on only once the launch is over, so that the
  // command is never invoked and cancelled on two threads at once.
  Journal journal;
  SignalPipe signals;
  Cancellation cancellation(signals, journalled(journal));
  ASSERT_TRUE(cancellation.enter(Stage::Recording));
  // A failed ASSERT_TRUE leaves only this lambda, not the test; the missing entry then shows in
  // the comparison below.
  const bool entered = cancellation.enter(Stage::Stopping, [&] {
    journal.add("launch begins");
    ::kill(::getpid(), SIGINT);
    // The watcher has seen the signal (its notice runs before the lock) but
    // must not cancel yet.
    ASSERT_TRUE(journal.waitFor(2));
    journal.add("launch ends");
  });
  // The step was admitted before the signal came, so enter still reports true.
  EXPECT_TRUE(entered);
  ASSERT_TRUE(readable(cancellation.wakeFd(), 10000));
  ASSERT_TRUE(journal.waitFor(4));
  cancellation.settle();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"launch begins", "first 2", "launch ends",
                                                         "cancel recording"}));
}

TEST(Cancellation, UntilStoppedTheFirstSignalStopsAndKeepsAndTheSecondDiscards) {
  Journal journal;
  SignalPipe signals;
  {
    Cancellation cancellation(signals, journalled(journal));
    cancellation.keepOnFirstSignal();
    ASSERT_TRUE(cancellation.enter(Stage::Recording));
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(readable(cancellation.stopFd(), 10000)) << "the recording's wait ends";
    EXPECT_TRUE(cancellation.stopRequested());
    EXPECT_EQ(cancellation.signal(), 0) << "nothing is cancelled";
    EXPECT_FALSE(readable(cancellation.wakeFd(), 0)) << "later waits (perf report) go on";
    // Unlike after a cancelling signal, enter still admits the next step.
    ASSERT_TRUE(cancellation.enter(Stage::Stopping)) << "the stop begins";
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(readable(cancellation.wakeFd(), 10000));
    cancellation.settle();
    EXPECT_EQ(cancellation.signal(), SIGINT);
  }
  // The signal that stopped the recording does not count as the first: the second SIGINT is
  // journalled as "first 2", not "again 2".
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"keep 2", "first 2", "cancel recording"}));
}
