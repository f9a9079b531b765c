// Folds the text of `perf script` into distinct call stacks with their
// weights, as it streams by: CPU samples per stack, the time threads spent
// switched out (from sched:sched_switch records) and counts of any other
// event. Memory grows with the distinct stacks and threads, never with the
// samples, so a long recording folds in the same space as a short one.
//
// Stacks are kept as a tree of frames: one node per distinct path from the
// process name down, so a stack is one node and shared prefixes are stored
// once. Not thread-safe: one thread feeds and reads an instance.
//
// StackFold.cpp reads the records (and merges folds), StackFoldResults.cpp
// gives back what they add up to, PerfScriptText.h reads their fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace ovk::capture {

/// perf's arguments (after the program name) that print what StackFold
/// reads from `report`: the event, the thread, nanosecond times, each
/// sample's period, the tracepoint's fields and the call stack, one frame a
/// line, and the processes' forks and names (task events). With `noInline`
/// perf does not look for inlined frames, which needs debug information and
/// can take minutes for a large program.
std::vector<std::string> perfScriptArguments(const std::string& report, bool noInline);

enum class Measure {
  /// CPU samples: every sample weighs one.
  CpuSamples,
  /// Time switched out, in nanoseconds, from a switch-out to the next switch-in.
  OffCpuNanoseconds,
  /// Any other event: every record weighs one.
  Events,
};

struct FoldFrame {
  std::string name;
  /// The object it is in, as perf names it ("[kernel.kallsyms]", a path);
  /// empty for a process frame.
  std::string file;
};

struct FoldSeries {
  std::string event; ///< as perf names it: "cpu-clock", "sched:sched_switch"
  Measure measure = Measure::CpuSamples;
};

/// One stack's weight in one series, for one process.
struct StackWeight {
  std::uint32_t series = 0;
  std::int64_t pid = 0;
  std::uint32_t node = 0;
  std::uint64_t weight = 0;
};

/// The same for one thread of the process.
struct ThreadStackWeight {
  std::uint32_t series = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::uint32_t node = 0;
  std::uint64_t weight = 0;
};

struct ProcessTotal {
  std::int64_t pid = 0;
  /// The main thread's name: as the task events name it (an exec, or perf's
  /// list of the processes that ran), else as its samples do, else the name
  /// of a thread of it.
  std::string name;
  std::uint64_t cpuSamples = 0;
};

struct ThreadTotal {
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string name;
  std::uint64_t cpuSamples = 0;
};

/// A process that made another (a thread's creation is not one).
struct ProcessFork {
  std::uint64_t time = 0;
  std::int64_t parent = 0;
  std::int64_t child = 0;
};

/// One stack's CPU samples in one stretch of time (timeSlice() wide), for
/// one process: what the page's time view draws in order.
struct TimedWeight {
  std::uint32_t series = 0;
  /// The stretch's start is slice * timeSlice() nanoseconds.
  std::uint64_t slice = 0;
  std::int64_t pid = 0;
  std::uint32_t node = 0;
  std::uint64_t weight = 0;
};

class StackFold {
public:
  /// `timeSlice` (nanoseconds) is how finely the CPU samples keep their time
  /// order (timeline()); memory grows with the slices a stack shows up in.
  explicit StackFold(std::uint64_t timeSlice = kDefaultTimeSlice);
  static constexpr std::uint64_t kDefaultTimeSlice = 50'000'000;

  /// Takes the next piece of perf script's output; pieces may split lines
  /// anywhere.
  void feed(std::string_view text);
  /// Ends the input: a last line without its newline is read too.
  void finish();

  /// The root-first frames of `node`: the thread's name, then the outermost
  /// frame down to the one that was running.
  std::vector<std::uint32_t> path(std::uint32_t node) const;
  const FoldFrame& frame(std::uint32_t id) const { return frames_[id]; }
  /// A node's own frame (the innermost of its path) and the node of the
  /// path without it (kNoParent for a thread's name); a parent's number is
  /// below its children's.
  std::uint32_t frameOf(std::uint32_t node) const { return nodes_[node].frame; }
  std::uint32_t parentOf(std::uint32_t node) const { return nodes_[node].parent; }
  static constexpr std::uint32_t kNoParent = 0xffffffffu;
  std::size_t frameCount() const { return frames_.size(); }
  std::size_t nodeCount() const { return nodes_.size(); }

  const std::vector<FoldSeries>& series() const { return series_; }
  /// The records of `series` read (for off-CPU time, the switches).
  std::uint64_t recordsOf(std::uint32_t series) const {
    return series < seriesRecords_.size() ? seriesRecords_[series] : 0;
  }
  /// Every (series, process, stack) with its weight, in no particular order.
  std::vector<StackWeight> weights() const;
  /// Every (series, process, thread, stack) with its weight, in no particular order.
  std::vector<ThreadStackWeight> threadWeights() const;
  /// Processes by CPU samples, most first (equal counts by pid).
  std::vector<ProcessTotal> processes() const;
  /// Threads by CPU samples, most first (equal counts by tid).
  std::vector<ThreadTotal> threads() const;
  /// The sum of the periods of `series`' samples of `pid` (for cpu-clock and
  /// task-clock the nanoseconds they stand for); 0 where perf printed none.
  std::uint64_t periodSum(std::uint32_t series, std::int64_t pid) const;
  /// The processes' forks the report holds, in the order read.
  const std::vector<ProcessFork>& forks() const { return forks_; }
  /// The CPU samples by stretch of time, but the idle task's; in no
  /// particular order.
  std::vector<TimedWeight> timeline() const;
  std::uint64_t timeSlice() const { return timeSlice_; }

  /// Takes in what `later` folded from the records after this one's (the
  /// report read in time ranges, each by its own perf script): its stacks are
  /// renumbered into this fold's, and a thread this one saw switch out is
  /// matched with its first switch-in there.
  void merge(const StackFold& later);

  /// Sample records read, and records of an unexpected shape skipped.
  std::uint64_t records() const { return records_; }
  std::uint64_t skippedLines() const { return skipped_; }
  /// The first and last record's time, in nanoseconds.
  std::optional<std::uint64_t> firstTime() const { return firstTime_; }
  std::optional<std::uint64_t> lastTime() const { return lastTime_; }

  /// Report.folded.txt: one line per distinct stack of the CPU samples,
  /// "thread;outermost;...;running count", sorted by stack. A ';' inside a
  /// name becomes ':', since the format splits frames at ';'. Returns the
  /// number of lines.
  std::size_t writeFolded(std::ostream& out) const;

private:
  struct Node {
    std::uint32_t parent;
    std::uint32_t frame;
  };
  struct Pending {
    std::uint64_t since;
    std::int64_t pid;
    std::uint32_t node;
    std::uint32_t series;
    std::int64_t tid;
  };
  struct WeightKey {
    std::uint32_t series;
    std::uint32_t node;
    std::int64_t pid;
    std::uint64_t slice;
    /// The thread, in the weights; 0 elsewhere.
    std::int64_t tid = 0;
    bool operator==(const WeightKey& o) const {
      return series == o.series && node == o.node && pid == o.pid && slice == o.slice &&
             tid == o.tid;
    }
  };
  struct WeightHash {
    std::size_t operator()(const WeightKey& k) const {
      std::uint64_t h = k.node * 0x9e3779b97f4a7c15ull;
      h ^= (static_cast<std::uint64_t>(k.pid) + (static_cast<std::uint64_t>(k.series) << 40)) *
           0xc2b2ae3d27d4eb4full;
      h ^= k.slice * 0x165667b19e3779f9ull;
      h ^= static_cast<std::uint64_t>(k.tid) * 0x27d4eb2f165667c5ull;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  struct ProcessState {
    ProcessTotal total;
    /// Named by its main thread (a sample or a task event of it).
    bool mainNamed = false;
    /// Named by a task event, which no sample's name overrides.
    bool taskNamed = false;
  };
  struct Record {
    bool open = false;
    std::string comm;
    std::int64_t pid = 0;
    std::int64_t tid = 0;
    std::uint64_t time = 0;
    std::uint64_t period = 0;
    std::uint32_t series = 0;
    std::string trace;
    /// Leaf first, as perf prints them.
    std::vector<std::uint32_t> frames;
  };

  void line(std::string_view text);
  bool header(std::string_view text);
  void taskEvent(std::string_view event, std::string_view rest, std::uint64_t time);
  void frameLine(std::string_view text);
  void close();
  std::uint32_t internFrame(std::string_view name, std::string_view file);
  std::uint32_t child(std::uint32_t parent, std::uint32_t frame);
  std::uint32_t seriesFor(std::string_view event);
  void add(std::uint32_t series, std::int64_t pid, std::int64_t tid, std::uint32_t node,
           std::uint64_t weight);
  void switched(std::uint32_t node);

  std::string partial_;
  Record record_;

  std::vector<FoldFrame> frames_;
  std::unordered_map<std::string, std::uint32_t> frameIds_;
  std::string frameKey_;
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  std::vector<FoldSeries> series_;
  std::vector<std::uint64_t> seriesRecords_;
  // (series, pid, tid, node) -> weight; the slice is 0.
  std::unordered_map<WeightKey, std::uint64_t, WeightHash> weights_;
  // (series, slice, pid, node) -> CPU samples.
  std::unordered_map<WeightKey, std::uint64_t, WeightHash> timeline_;
  // (series, pid) -> the periods' sum; the node and slice are 0.
  std::unordered_map<WeightKey, std::uint64_t, WeightHash> periods_;
  std::unordered_map<std::int64_t, ProcessState> processes_;
  std::unordered_map<std::int64_t, ThreadTotal> threads_;
  std::vector<ProcessFork> forks_;
  // Threads switched out and not yet back, by thread id.
  std::unordered_map<std::int64_t, Pending> switchedOut_;
  // A thread's first switch-in that no switch-out read here led to: where
  // the time it spent out in the records before these ends (merge()).
  std::unordered_map<std::int64_t, std::uint64_t> firstSwitchIn_;
  std::uint64_t timeSlice_;

  std::uint64_t records_ = 0;
  std::uint64_t skipped_ = 0;
  std::optional<std::uint64_t> firstTime_;
  std::optional<std::uint64_t> lastTime_;
};

} // namespace ovk::capture
