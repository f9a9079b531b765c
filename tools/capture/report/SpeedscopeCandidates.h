// The page's profiles before the budget: the recording's samples summed into
// one candidate per view (the command, the whole machine, each program, off
// the CPU, each event), named and put in the page's order. The steps of
// buildSpeedscopeProfile (SpeedscopeProfile.h); all run on its caller's
// thread and block on nothing.
#pragma once

#include "fold/ProcessKinds.h"
#include "fold/StackFold.h"
#include "report/SpeedscopeProfile.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ovk::capture::speedscope {

/// The samples of a stretch of time: (stretch, node) -> weight.
using TimedStacks = std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t>;

struct Candidate {
  std::string name;
  Measure measure = Measure::CpuSamples;
  /// Kept whatever the budget says, with its rarest stacks left out to fit
  /// `cap` where it must.
  bool required = false;
  /// The most bytes it may take when the budget is short.
  std::size_t cap = 0;
  /// The page's order; the budget takes candidates by priority instead.
  int order = 0;
  std::map<std::uint32_t, std::uint64_t> stacks;
  std::uint64_t total = 0;
  /// The samples by stretch of time, for a profile in time order.
  TimedStacks timed;
};

/// What the samples add up to, view by view, before any is named.
struct SampleSums {
  /// A program's processes are one profile: a build's hundred compilers are
  /// one busy program, not a hundred idle ones.
  Programs programs;
  std::optional<std::uint32_t> cpu;
  std::optional<std::uint32_t> offCpu;
  std::set<std::int64_t> commandPids;
  Candidate command;
  Candidate commandOff;
  Candidate busy;
  Candidate all;
  Candidate offAll;
  /// By index into programs.list; programs.list.size() for a pid of none.
  std::map<std::size_t, Candidate> perProgram;
  std::map<std::size_t, Candidate> offPerProgram;
  /// By series.
  std::map<std::uint32_t, Candidate> events;
  /// The CPU samples in time order of the busiest programs.
  std::map<std::size_t, TimedStacks> programTimes;
  /// The kernel's threads and the capture's own processes, left out of the
  /// off-CPU views, and their time switched out.
  std::set<std::int64_t> offAside;
  std::uint64_t offAsideNs = 0;
};

/// The candidates in the order the budget takes them, and what the notes
/// say of them.
struct CandidateList {
  std::vector<Candidate> candidates;
  /// "make -j8 (12 processes)", or empty without a command.
  std::string commandName;
  /// The command's profile's name before its name: "The command and its
  /// children: ".
  std::string commandTitle;
  /// A command that has no CPU samples.
  bool commandIdle = false;
  /// The programs that have no CPU profile of their own.
  std::size_t skippedPrograms = 0;
};

/// Sums each sample into the views it belongs to.
SampleSums sumSamples(const StackFold& fold, const SpeedscopeOptions& options);

/// Adds the order in time of the CPU samples of the command and of the
/// programs that may get a profile of their own.
void addTimeOrder(const StackFold& fold, SampleSums& sums);

/// Names the candidates with their weights, chooses the programs that get a
/// profile of their own, and gives each its place on the page.
CandidateList listCandidates(const StackFold& fold, const SpeedscopeOptions& options,
                             SampleSums& sums);

/// "1.250 s".
std::string seconds(std::uint64_t ns);
/// A profile's weight in its unit: "12 samples", "0.250 s switched out".
std::string weightText(Measure measure, std::uint64_t total);

} // namespace ovk::capture::speedscope
