// The cancel lock seen from inside the cancel sequence. The library calls back
// into nothing while it holds the lock, so this program acts at the first
// allocation the sequence makes under the lock (CancelLockPoint.h says how it
// gets there): enter the sequence once more, or fail as running out of
// memory would.
#include "CancelLockPoint.h"
#include "CommandSetFixture.h"

#include <future>
#include <new>
#include <system_error>

namespace {

enum class Hook { None, EnterAgain, Fail };
// Armed and fired on the test's own thread only; other threads pass through.
thread_local Hook hook = Hook::None;
thread_local std::error_code reentryError;
thread_local bool reentryReturned = false;

void fire() {
  const Hook armed = hook;
  hook = Hook::None;
  if (armed == Hook::EnterAgain) {
    try {
      OVK::ProfileCommands::getProfileCommands().InvokeCancelCommand();
      reentryReturned = true;
    } catch (const std::system_error& e) {
      reentryError = e.code();
    }
  } else if (armed == Hook::Fail) {
    throw std::bad_alloc();
  }
}

} // namespace

void ovk::test::atCancelLockPoint() {
  if (hook != Hook::None)
    fire();
}

namespace {

using namespace ovk::test;

// Runs `body` on a thread of its own, so that a sequence that deadlocks fails
// the test instead of hanging it (the stuck thread is left behind).
template <class Body> void onAThreadOfItsOwn(Body body) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread([body, done = std::move(done)]() mutable {
    body();
    done.set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the cancel sequence blocked";
}

// After Initialize the set holds a stop command but no cancel command, so the
// first allocation of a cancel sequence is the making of the cancel command,
// under the lock.

TEST_F(CommandSetTest, ASecondEntryOnTheHoldingThreadFailsAtOnce) {
  set.Initialize("text", folder());
  onAThreadOfItsOwn([&] {
    hook = Hook::EnterAgain;
    set.InvokeCancelCommand();
    EXPECT_EQ(hook, Hook::None) << "the sequence allocated nothing under the lock";
    EXPECT_FALSE(reentryReturned);
    // By the category's name and the value: the mingw-w64 build links the C++
    // runtime into the DLL and into this program alike, each with a generic
    // category of its own, which compare unequal across them.
    EXPECT_STREQ(reentryError.category().name(), std::generic_category().name());
    EXPECT_EQ(reentryError.value(), static_cast<int>(std::errc::resource_deadlock_would_occur));
  });
  // The inner entry killed and launched nothing; the outer sequence ran once.
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].args, (std::vector<std::string>{"-cancel"}));
  EXPECT_EQ(readFile(dir / "recorder.log"), logEntry(recorderPath() + " -cancel"));
}

TEST_F(CommandSetTest, AFailureUnderTheLockPassesOnAndReleasesIt) {
  set.Initialize("text", folder());
  onAThreadOfItsOwn([&] {
    hook = Hook::Fail;
    EXPECT_THROW(set.InvokeCancelCommand(), std::bad_alloc);
    EXPECT_EQ(hook, Hook::None);
    // Released: the same thread may enter again, and the command the failed
    // making left absent is made now.
    EXPECT_NO_THROW(set.InvokeCancelCommand());
  });
  // ...and so may another thread.
  onAThreadOfItsOwn([&] { set.InvokeCancelCommand(); });
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(readFile(dir / "recorder.log"),
            logEntry(recorderPath() + " -cancel") + logEntry(recorderPath() + " -cancel"));
}

} // namespace
