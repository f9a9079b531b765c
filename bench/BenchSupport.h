// Shared pieces of the benchmark programs: sample statistics, raw child
// processes for the baselines, and the few questions the benchmarks ask the
// system about themselves. Scratch folders, the environment, this program's
// folder and its resident memory and descriptors are the tests' own
// (tests/support/TestSupport.h).
#pragma once

#include "TestSupport.h"

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ovk::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ovk::test::openDescriptorCount;
using ovk::test::ownFolder;
using ovk::test::residentBytes;
using ovk::test::ScopedEnv;
using ovk::test::TempDir;

/// How much work each case does: the full figures, or one pass of each case
/// to show that it still runs (`--ovk_smoke`).
struct Scale {
  bool smoke = false;
  /// `full` iterations normally, one in a smoke run.
  benchmark::IterationCount iterations(benchmark::IterationCount full) const {
    return smoke ? 1 : full;
  }
  /// A count of inner cycles: `full` normally, `few` in a smoke run.
  int cycles(int full, int few) const { return smoke ? few : full; }
};

/// Registers benchmark cases once the command line has been read; each
/// program's files declare one of these at namespace scope.
class Registration {
public:
  explicit Registration(void (*add)(const Scale&));
  static void addAll(const Scale& scale);
};

/// One measurement of one variant: how long the measured part took, and how
/// much CPU time this process spent in it.
struct Measurement {
  Clock::duration elapsed{};
  std::chrono::nanoseconds cpu{};
};

/// Measures `part` alone: the time from its start to its return and this
/// process's CPU time meanwhile.
Measurement measure(const std::function<void()>& part);

/// A named way of doing the thing a case measures: the library's, or a
/// baseline's. `run` does its own set-up and returns what it measured.
struct Variant {
  std::string name;
  std::function<Measurement()> run;
};

/// Runs every variant once per iteration, in an order that rotates from one
/// iteration to the next, so that the library and its baselines see the same
/// machine at the same moments. Reports, per variant, the counters
/// "<name>_p50_us", "<name>_p99_us" (nearest rank, wall time),
/// "<name>_cpu_us" (median CPU time of this process) and "<name>_ratio": the
/// median over the iterations of its time divided by the time of the variant
/// named `baseline` in the same iteration, which a drift of the machine's
/// speed over the run moves far less than a ratio of medians. The first
/// variant's time is the case's own (manual) time.
void compare(benchmark::State& state, const std::string& baseline,
             const std::vector<Variant>& variants);

/// Starts `argv[0]` (a path) with `argv` and this process's environment
/// through posix_spawn, the cheapest launch the system offers. Its standard
/// input is /dev/null; its output and error go to `output` (/dev/null, as
/// the library's children's output does, unless named). Stops the run when
/// it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output = "/dev/null");
/// Reaps `pid`; blocks until it has ended. Its exit code, or 128 + the
/// signal that ended it.
int reap(pid_t pid);

/// The full path of `name` as the library's lookup finds it on PATH; stops
/// the run when there is none.
std::string findOnPath(const std::string& name);

/// The kernel's id of the calling thread.
pid_t currentThreadId();
/// Spins until thread `tid` of this process sleeps in the kernel (state S),
/// so that a wake-up measured afterwards starts from a blocked wait, or until
/// the thread has ended.
void waitUntilAsleep(pid_t tid);

/// Waits until `path` exists (a writer that renames it into place), as the
/// tests do; stops the run when it has not appeared within 30 s.
void waitForFile(const fs::path& path);

/// Stops the run with a message: a benchmark that cannot set itself up has
/// no figure to give.
[[noreturn]] void fail(const std::string& message);

/// Runs `body` on a fresh thread and reports when it returned: the thread
/// publishes its id, the caller waits until it sleeps, acts, and then reads
/// the moment `body` returned.
class BlockedThread {
public:
  explicit BlockedThread(std::function<void()> body);
  ~BlockedThread();
  /// Returns once the thread sleeps in the kernel inside `body`.
  void waitUntilBlocked();
  /// Joins the thread; the moment `body` returned.
  Clock::time_point join();

private:
  std::atomic<pid_t> tid_{0};
  Clock::time_point returned_{};
  std::function<void()> body_;
  std::thread thread_;
};

} // namespace ovk::bench
