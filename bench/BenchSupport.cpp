/*
 * Supports the benchmark programs with case registration, timing, child processes and thread
 * synchronisation. Cases register callbacks during static initialisation, and main later runs them
 * with the chosen scale. Within a case, compare() calls the variants in rotating order, keeps a
 * wall, CPU and ratio sample list for each, and turns the lists into counters once the iterations
 * end. Variants usually obtain their figures through measure(), around either a library call or a
 * child handled by spawn() and reap(). Set-up errors end the whole process through fail().
 */
#include "BenchSupport.h"

#include "process/ProgramLookup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

extern char** environ;

namespace ovk::bench {

namespace {

// A function-local static is built on first use, so a Registration at namespace scope in another
// source file can add to it whatever the order of static initialisation.
std::vector<void (*)(const Scale&)>& registrations() {
  static std::vector<void (*)(const Scale&)> all;
  return all;
}

// Needs a non-empty list in ascending order. With 4 samples, 0.50 gives rank 2, the second
// smallest, and 0.99 gives ceil(3.96) = 4, the largest.
double nearestRank(const std::vector<double>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace

Registration::Registration(void (*add)(const Scale&)) {
  registrations().push_back(add);
}

void Registration::addAll(const Scale& scale) {
  for (auto add : registrations())
    add(scale);
}

Measurement measure(const std::function<void()>& part) {
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto begin = Clock::now();
  part();
  const auto end = Clock::now();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  // The nanosecond difference may be negative, and the signed sum absorbs it: from 1.9 s to 2.1 s
  // is 1 s minus 800 ms, so 200 ms.
  const auto cpu = std::chrono::seconds(cpu1.tv_sec - cpu0.tv_sec) +
                   std::chrono::nanoseconds(cpu1.tv_nsec - cpu0.tv_nsec);
  return {end - begin, cpu};
}

void compare(benchmark::State& state, const std::string& baseline,
             const std::vector<Variant>& variants) {
  const std::size_t n = variants.size();
  std::size_t base = n;
  for (std::size_t v = 0; v < n; ++v)
    if (variants[v].name == baseline)
      base = v;
  if (base == n)
    fail("no variant named " + baseline);
  std::vector<std::vector<double>> wall(n), cpu(n), ratio(n);
  std::size_t first = 0;
  for (auto _ : state) {
    std::vector<double> now(n);
    for (std::size_t k = 0; k < n; ++k) {
      // With three variants and `first` at 1, the order is 1, 2, 0. Results are still stored by
      // variant index, not by turn.
      const std::size_t v = (first + k) % n;
      const Measurement m = variants[v].run();
      now[v] = std::chrono::duration<double>(m.elapsed).count();
      wall[v].push_back(now[v]);
      cpu[v].push_back(std::chrono::duration<double>(m.cpu).count());
    }
    // Ratios wait for a second loop because the baseline may have run last. A baseline time of
    // zero adds no ratio for this iteration.
    for (std::size_t v = 0; v < n; ++v)
      if (now[base] > 0)
        ratio[v].push_back(now[v] / now[base]);
    state.SetIterationTime(now[0]);
    first = (first + 1) % n;
  }
  for (std::size_t v = 0; v < n; ++v) {
    if (wall[v].empty())
      continue;
    std::sort(wall[v].begin(), wall[v].end());
    std::sort(cpu[v].begin(), cpu[v].end());
    const std::string& name = variants[v].name;
    state.counters[name + "_p50_us"] = nearestRank(wall[v], 0.50) * 1e6;
    state.counters[name + "_p99_us"] = nearestRank(wall[v], 0.99) * 1e6;
    state.counters[name + "_cpu_us"] = nearestRank(cpu[v], 0.50) * 1e6;
    if (!ratio[v].empty()) {
      std::sort(ratio[v].begin(), ratio[v].end());
      state.counters[name + "_ratio"] = nearestRank(ratio[v], 0.50);
    }
  }
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps what the file already holds, so a caller that wants only this child's output
  // removes the file first.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Must follow the open of descriptor 1, whose open file descriptor 2 then shares.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    fail("posix_spawn " + argv[0] + ": " + std::strerror(error));
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string findOnPath(const std::string& name) {
  const std::optional<std::string> found = ovk::process::findProgramOnPath(name);
  if (!found)
    fail(name + " is not on PATH");
  return *found;
}

pid_t currentThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

void waitUntilAsleep(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream in(stat);
    if (!in)
      return; // The thread has ended: nothing is left to wake.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the parenthesised name, which may itself hold spaces.
    const auto close = text.rfind(')');
    // In "42 (a b) S 1" the state is two characters past the last parenthesis.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
      return;
    std::this_thread::yield();
  }
}

void waitForFile(const fs::path& path) {
  if (!ovk::test::waitForFile(path, std::chrono::seconds(30)))
    fail("timed out waiting for " + path.string());
}

void fail(const std::string& message) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", message.c_str());
  // std::exit destroys statics but not the callers' local objects.
  std::exit(2);
}

// The thread uses `this`, so it starts in the constructor body, after every member is initialised.
BlockedThread::BlockedThread(std::function<void()> body) : body_(std::move(body)) {
  thread_ = std::thread([this] {
    tid_.store(currentThreadId(), std::memory_order_release);
    body_();
    // Read by join() after the thread has been joined.
    returned_ = Clock::now();
  });
}

BlockedThread::~BlockedThread() {
  if (thread_.joinable())
    thread_.join();
}

void BlockedThread::waitUntilBlocked() {
  pid_t tid;
  while ((tid = tid_.load(std::memory_order_acquire)) == 0)
    std::this_thread::yield();
  waitUntilAsleep(tid);
}

Clock::time_point BlockedThread::join() {
  thread_.join();
  return returned_;
}

} // namespace ovk::bench
