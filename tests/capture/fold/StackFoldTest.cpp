/*
 * Feeds perf script text to StackFold and compares what comes out: folded lines, process names,
 * forks, weights and the timeline. Text goes in through feed() in pieces of any size, and finish()
 * has to follow the last piece before results are read. Folded lines count CPU samples alone; time
 * spent switched out is found in weights(), under a series whose measure is OffCpuNanoseconds.
 * Folds of separate stretches can be joined with merge(), and a finished fold is also what the
 * speedscope profile is built from.
 */
#include "fold/StackFold.h"
#include "report/SpeedscopeProfile.h"

#include "PerfScriptRecords.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

using namespace ovk::capture;
using namespace ovk::test;

namespace {

// The whole text is compared, so the order of the lines counts too. It is not the order of
// arrival: in the idle case swapper's record comes first, yet demo's line is written first.
std::string folded(const StackFold& fold) {
  std::ostringstream out;
  fold.writeFolded(out);
  return out.str();
}

// Cuts the text at every possible place, so the fold must carry half-read lines from one feed() to
// the next. Each view points at a loop variable that is gone after its pass, so the fold has to
// copy what it keeps. finish() closes a last record that has no newline after it.
StackFold foldByteByByte(const std::string& text) {
  StackFold fold;
  for (const char c : text)
    fold.feed(std::string_view(&c, 1));
  fold.finish();
  return fold;
}

// One perf script text and the exact folded output it must give. Records list frames innermost
// first; a folded line starts with the process name, runs from the outermost frame inwards and
// ends with the sample count.
struct FoldCase {
  const char* name;
  std::string script;
  std::string folded;
};

// The first case has threads 10 and 11 of one process on the same stack, and they share one line
// with count 2: threads are not told apart. As ";" separates frames, the process name "my proc; x"
// is written "my proc: x". An unknown frame in "/usr/bin/helper tool" becomes "[helper tool]",
// while one without a known object stays "[unknown]".
std::vector<FoldCase> foldCases() {
  return {
      {"user frames, root first",
       record("demo", 10, 10, "1.000000001", "cpu-clock", {kHot, kMain, kStart}) +
           record("demo", 10, 11, "1.000000002", "cpu-clock", {kHot, kMain, kStart}),
       "demo;__libc_start_call_main;main;hot_function 2\n"},
      {"kernel frames above user frames",
       record("demo", 10, 10, "1.0", "cpu-clock", {kWrite, kSyscall, kMain}),
       "demo;main;do_syscall_64;ksys_write 1\n"},
      {"unknown frames are named by their object where perf knows it",
       record("demo", 10, 10, "1.0", "cpu-clock",
              {"7f00deadbeef [unknown] ([unknown])", "146f7c [unknown] (/usr/bin/helper tool)"}),
       "demo;[helper tool];[unknown] 1\n"},
      {"an object whose name ends in parentheses",
       record("demo", 10, 10, "1.0", "cpu-clock",
              {"7f00dead [unknown] (/memfd:sealed-a9 (deleted))",
               "401100 operator()(int) const (/opt/x (old)/demo (deleted))"}),
       "demo;operator()(int) const;[memfd:sealed-a9 (deleted)] 1\n"},
      {"idle is its own stack",
       record("swapper", 0, 0, "1.0", "cpu-clock", {kHalt, kIdle}) +
           record("demo", 10, 10, "1.1", "cpu-clock", {kMain}),
       "demo;main 1\nswapper;do_idle;pv_native_safe_halt 1\n"},
      {"only the CPU's samples are folded, not other events",
       record("demo", 10, 10, "1.0", "cycles/freq=999/", {kMain}) +
           record("demo", 10, 10, "1.1", "block:block_rq_issue", {kWrite},
                  "259,0 WS 4096 () 8 + 8"),
       "demo;main 1\n"},
      {"a name with spaces and semicolons",
       record(
           "my proc; x", 20, 20, "1.0", "cpu-clock",
           {"401000 (anonymous namespace)::run(int, char const*) (/opt/a b/c)",
            "401100 std::vector<int, std::allocator<int> >::push_back(int const&) (/opt/a b/c)"}),
       "my proc: x;std::vector<int, std::allocator<int> >::push_back(int const&);"
       "(anonymous namespace)::run(int, char const*) 1\n"},
      {"a record without frames, and lines of another shape",
       "Warning: something perf says\n" + record("demo", 10, 10, "1.0", "cpu-clock", {}) +
           record("demo", 10, 10, "1.2", "cpu-clock", {kMain}),
       "demo 1\ndemo;main 1\n"},
      {"a last record without its newline", "demo 10/10 1.0: cpu-clock:\n\t 401200 main (/x)",
       "demo;main 1\n"},
      // What the one reading asks perf for besides: each sample's period
      // and the task events; the folded lines stay as they were.
      {"a period before the event",
       "demo  10/10   1.000000001:    1001001 cpu-clock/freq=999/: \n\t    " + kMain + "\n\n",
       "demo;main 1\n"},
      {"task events between the records",
       "demo 10/10   0.000000000: PERF_RECORD_COMM: demo:10/10\n"
       "demo 10/10   1.0: PERF_RECORD_FORK(12:12):(10:10)\n" +
           record("demo", 12, 12, "1.1", "cpu-clock", {kMain}) +
           "demo 12/12   1.2: PERF_RECORD_COMM exec: my tool: x:12/12\n"
           "demo 12/12   1.3: PERF_RECORD_EXIT(12:12):(10:10)\n",
       "demo;main 1\n"},
      {"a task that had gone", record(":-1", -1, -1, "1.0", "cpu-clock", {kMain}), ":-1;main 1\n"},
  };
}

} // namespace

TEST(StackFold, FoldsPerfScriptRecordsIntoStacks) {
  for (const auto& c : foldCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folded(foldWhole(c.script)), c.folded);
    // The text arrives from a pipe in pieces of any size.
    EXPECT_EQ(folded(foldByteByByte(c.script)), c.folded);
  }
}

// The task events name a process by its main thread, which may never run,
// and say which process made which.
TEST(StackFold, TaskEventsNameProcessesAndTheirForks) {
  // Process 40 is sampled only in thread 41, whose name must not replace "chromium". Fork lines
  // give child and then parent as pid:tid, so (51:51):(50:50) is a new process and (50:52):(50:50)
  // a new thread of 50. The last sample still says "sh" for 51, but its time, 1.15, is before the
  // exec at 1.2, so "cc1plus" has to stay.
  const StackFold fold = foldWhole("x 0/0 0.000000000: PERF_RECORD_COMM: chromium:40/40\n" +
                                   record("ThreadPoolForeg", 40, 41, "1.0", "cpu-clock", {kMain}) +
                                   "sh 50/50 1.1: PERF_RECORD_FORK(51:51):(50:50)\n"
                                   "sh 50/50 1.1: PERF_RECORD_FORK(50:52):(50:50)\n"
                                   "cc 51/51 1.2: PERF_RECORD_COMM exec: cc1plus:51/51\n" +
                                   record("sh", 51, 51, "1.15", "cpu-clock", {kMain}));
  std::map<std::int64_t, std::string> names;
  for (const auto& process : fold.processes())
    names[process.pid] = process.name;
  EXPECT_EQ(names[40], "chromium");
  EXPECT_EQ(names[51], "cc1plus") << "an exec renames the process";
  // An assertion that ends the test here, since the next lines index the first fork.
  ASSERT_EQ(fold.forks().size(), 1u) << "a new thread is no new process";
  EXPECT_EQ(fold.forks()[0].parent, 50);
  EXPECT_EQ(fold.forks()[0].child, 51);
}

// The report read in stretches of time, each folded apart and put
// together, gives what one fold of all of it gives, off-CPU time across the
// cut included.
TEST(StackFold, FoldsOfStretchesMergeIntoTheWhole) {
  const std::string wait = "ffffffff82310dd3 schedule ([kernel.kallsyms])";
  // Thread 11 goes out at 1.2 and does not return within this stretch, so the fold must hand the
  // open wait on to the merge.
  const std::string early =
      record("demo", 10, 10, "1.0", "cpu-clock", {kHot, kMain}) +
      record("demo", 10, 11, "1.2", "sched:sched_switch", {wait, kMain},
             "prev_comm=demo prev_pid=11 prev_prio=120 prev_state=S ==> next_comm=tool "
             "next_pid=20 next_prio=120") +
      record("tool", 20, 20, "1.3", "cpu-clock", {kWrite, kSyscall});
  // The switch at 2.0 brings thread 11 back, though this stretch alone never saw it leave. It also
  // puts out thread 20, which stays out to the end.
  const std::string late =
      record("tool", 20, 20, "2.0", "sched:sched_switch", {wait},
             "prev_comm=tool prev_pid=20 prev_prio=120 prev_state=S ==> next_comm=demo "
             "next_pid=11 next_prio=120") +
      record("demo", 10, 10, "2.1", "cpu-clock", {kHot, kMain}) +
      record("other", 30, 30, "2.2", "cpu-clock", {kStart});
  const StackFold whole = foldWhole(early + late);
  StackFold merged = foldWhole(early);
  // The later stretch is merged into the earlier one, so that the start of a wait is known when
  // its end arrives.
  merged.merge(foldWhole(late));
  EXPECT_EQ(folded(merged), folded(whole));
  // Sums the switched-out time of each process. A weight carries only an index into its own fold's
  // series(), so the measure is looked up there.
  const auto offCpu = [](const StackFold& fold) {
    std::map<std::int64_t, std::uint64_t> out;
    for (const auto& w : fold.weights())
      if (fold.series()[w.series].measure == Measure::OffCpuNanoseconds)
        out[w.pid] += w.weight;
    return out;
  };
  EXPECT_EQ(offCpu(merged), offCpu(whole));
  // The switch-in names just thread 11; that it belongs to process 10 is known from the record
  // that put it out. 2.0 s less 1.2 s is 800000000 ns.
  EXPECT_EQ(offCpu(merged)[10], 800000000u) << "thread 11 was out from 1.2 s to 2.0 s";
  EXPECT_EQ(merged.records(), whole.records());
  EXPECT_EQ(merged.processes().size(), whole.processes().size());
  // A multiset leaves the order of the entries out of the comparison but still counts equal ones,
  // so a lost or doubled entry shows.
  const auto timeline = [](const StackFold& fold) {
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& t : fold.timeline())
      out.insert({t.slice, t.weight});
    return out;
  };
  EXPECT_EQ(timeline(merged), timeline(whole));
}

// The same record is fed 20000 times. records() rises with each one, while the nodes stay at the
// four names of the folded line: the process and its three frames.
TEST(StackFold, MemoryGrowsWithDistinctStacksNotSamples) {
  std::string one = record("demo", 10, 10, "1.0", "cpu-clock", {kHot, kMain, kStart});
  StackFold fold;
  for (int i = 0; i < 20000; ++i)
    fold.feed(one);
  fold.finish();
  EXPECT_EQ(fold.records(), 20000u);
  EXPECT_EQ(fold.nodeCount(), 4u) << "one node per frame of the one stack";
  EXPECT_EQ(folded(fold), "demo;__libc_start_call_main;main;hot_function 20000\n");
}

TEST(StackFold, OffCpuTimeRunsFromSwitchOutToSwitchIn) {
  const std::string wait = "ffffffff82310dd3 schedule ([kernel.kallsyms])";
  const std::string script =
      // Thread 11 blocks at 1.0 s and comes back at 1.25 s: 250 ms.
      record("demo", 10, 11, "1.000000000", "sched:sched_switch", {wait, kMain},
             "prev_comm=demo prev_pid=11 prev_prio=120 prev_state=S ==> next_comm=swapper/0 "
             "next_pid=0 next_prio=120") +
      // The idle task leaving the CPU is not time anyone waited.
      record("swapper", 0, 0, "1.250000000", "sched:sched_switch", {kIdle},
             "prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=demo "
             "next_pid=11 next_prio=120") +
      // A name that holds the arrow and a field does not mislead the reader.
      record("we ==> ird", 30, 30, "1.300000000", "sched:sched_switch", {wait},
             "prev_comm=we ==> ird next_pid=11 prev_pid=30 prev_prio=120 prev_state=D ==> "
             "next_comm=swapper/0 next_pid=0 next_prio=120") +
      record("demo", 10, 10, "1.4", "cpu-clock", {kMain});
  const StackFold fold = foldWhole(script);
  EXPECT_EQ(folded(fold), "demo;main 1\n") << "switches are not CPU samples";
  std::uint64_t offCpu = 0;
  for (const auto& w : fold.weights()) {
    if (fold.series()[w.series].measure != Measure::OffCpuNanoseconds)
      continue;
    // The wait belongs to the process of the thread that left, not to the idle task whose switch
    // ended it.
    EXPECT_EQ(w.pid, 10);
    offCpu += w.weight;
  }
  // Thread 30 is still switched out at the end: not counted.
  EXPECT_EQ(offCpu, 250000000u);

  const SpeedscopeProfile profile = buildSpeedscopeProfile(fold, pageOptions("", 1 << 20));
  // The comparison covers order as well: CPU profiles first, then off-CPU ones. Both totals show 1
  // sample because the idle task appears only in a switch here, and 250000000 ns is written as
  // 0.250 s. Process 30, whose wait never ended, gets no profile.
  const std::vector<std::string> names{"All processes except idle: 1 samples", "All: 1 samples",
                                       "demo (pid 10): 1 samples",
                                       "Off-CPU time, all processes: 0.250 s switched out",
                                       "Off-CPU time of demo (pid 10): 0.250 s switched out"};
  EXPECT_EQ(profile.profileNames, names);
}
