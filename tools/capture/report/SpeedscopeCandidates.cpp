#include "report/SpeedscopeCandidates.h"

#include "report/ReportSummary.h"

#include <algorithm>
#include <cstdio>

namespace ovk::capture::speedscope {
namespace {

constexpr std::size_t kMostPrograms = 30;
// The busiest programs whose profiles the budget keeps, trimmed if need be.
constexpr std::size_t kKeptPrograms = 10;
// The share of the budget a kept profile may take at most, in thousandths.
constexpr std::size_t kCommandShare = 400;
constexpr std::size_t kCommandOffShare = 120;
constexpr std::size_t kBusyShare = 220;
constexpr std::size_t kAllShare = 90;
constexpr std::size_t kOffAllShare = 90;
constexpr std::size_t kProgramShare = 60;

constexpr const char* kBusyName = "All processes except idle";

std::size_t share(const SpeedscopeOptions& options, std::size_t thousandths) {
  return options.budgetBytes / 1000 * thousandths;
}

Candidate required(std::string name, Measure measure, std::size_t cap, int order) {
  Candidate candidate;
  candidate.name = std::move(name);
  candidate.measure = measure;
  candidate.required = true;
  candidate.cap = cap;
  candidate.order = order;
  return candidate;
}

void add(Candidate& candidate, std::uint32_t node, std::uint64_t weight) {
  candidate.stacks[node] += weight;
  candidate.total += weight;
}

std::size_t programOf(const Programs& programs, std::int64_t pid) {
  const auto found = programs.of.find(pid);
  return found == programs.of.end() ? programs.list.size() : found->second;
}

std::string programName(const Program& program) {
  return program.name + (program.pids.size() == 1
                             ? " (pid " + std::to_string(program.pids.front()) + ")"
                             : " (" + std::to_string(program.pids.size()) + " processes)");
}

// Beyond a few dozen programs, or below a hundredth of the whole, a profile
// of its own is a list entry nobody opens. Programs rank by their CPU
// samples for the CPU profiles and by their time switched out for the
// off-CPU ones: a program that waits all the time may never run.
std::vector<std::size_t> topPrograms(const std::map<std::size_t, Candidate>& of,
                                     std::uint64_t whole, std::size_t programs) {
  std::vector<std::size_t> out;
  for (const auto& [index, candidate] : of)
    if (candidate.total * 100 >= whole && candidate.total > 0 && index < programs)
      out.push_back(index);
  std::stable_sort(out.begin(), out.end(),
                   [&](std::size_t a, std::size_t b) { return of.at(a).total > of.at(b).total; });
  if (out.size() > kMostPrograms)
    out.resize(kMostPrograms);
  return out;
}

// The command's profiles first, then the whole machine's.
void listCommandAndMachine(const SpeedscopeOptions& options, SampleSums& sums,
                           CandidateList& list) {
  if (options.command)
    list.commandName = options.command->name +
                       (sums.commandPids.size() > 1
                            ? " (" + std::to_string(sums.commandPids.size()) + " processes)"
                            : " (pid " + std::to_string(options.command->root) + ")");
  list.commandTitle = options.command && options.command->attached
                          ? "The program and its children: "
                          : "The command and its children: ";
  list.commandIdle = options.command && sums.command.total == 0;
  if (options.command && sums.command.total > 0) {
    sums.command.name = list.commandTitle + list.commandName + ": " +
                        weightText(Measure::CpuSamples, sums.command.total) + ", in time order";
    list.candidates.push_back(std::move(sums.command));
  }
  if (options.command && sums.commandOff.total > 0) {
    sums.commandOff.name = "Off-CPU time of the command and its children: " + list.commandName +
                           ": " + weightText(Measure::OffCpuNanoseconds, sums.commandOff.total);
    list.candidates.push_back(std::move(sums.commandOff));
  }
  sums.busy.name += ": " + weightText(Measure::CpuSamples, sums.busy.total);
  sums.all.name += ": " + weightText(Measure::CpuSamples, sums.all.total);
  list.candidates.push_back(std::move(sums.busy));
  list.candidates.push_back(std::move(sums.all));
}

// Off the CPU for all processes, then each event that has stacks.
void listOffCpuAndEvents(const StackFold& fold, SampleSums& sums, int offOrder, int eventOrder,
                         CandidateList& list) {
  if (sums.offAll.total > 0) {
    sums.offAll.order = offOrder;
    sums.offAll.name += ": " + weightText(Measure::OffCpuNanoseconds, sums.offAll.total);
    list.candidates.push_back(std::move(sums.offAll));
  }
  for (auto& [index, candidate] : sums.events) {
    // An event recorded without stacks (a wake-up that only names who woke
    // whom) has nothing to draw.
    if (std::all_of(candidate.stacks.begin(), candidate.stacks.end(),
                    [&](const auto& stack) { return fold.path(stack.first).size() < 2; }))
      continue;
    candidate.name = fold.series()[index].event +
                     ", all processes: " + weightText(Measure::Events, candidate.total);
    candidate.measure = Measure::Events;
    candidate.order = eventOrder + static_cast<int>(index);
    list.candidates.push_back(std::move(candidate));
  }
}

// The busiest and the longest waiting programs, by rank, so that the budget
// keeps both alike.
void listPrograms(const SpeedscopeOptions& options, SampleSums& sums, std::uint64_t busyTotal,
                  std::uint64_t offTotal, int processOrder, int offOrder, CandidateList& list) {
  const std::size_t programs = sums.programs.list.size();
  const std::vector<std::size_t> busiest = topPrograms(sums.perProgram, busyTotal, programs);
  const std::vector<std::size_t> waiting = topPrograms(sums.offPerProgram, offTotal, programs);
  list.skippedPrograms = programs - busiest.size();
  for (std::size_t rank = 0; rank < std::max(busiest.size(), waiting.size()); ++rank) {
    if (rank < busiest.size()) {
      Candidate& candidate = sums.perProgram[busiest[rank]];
      candidate.name = programName(sums.programs.list[busiest[rank]]) + ": " +
                       weightText(Measure::CpuSamples, candidate.total);
      candidate.order = processOrder + static_cast<int>(rank);
      candidate.required = rank < kKeptPrograms;
      candidate.cap = share(options, kProgramShare);
      // In time order only where there is an order to see.
      auto& times = sums.programTimes[busiest[rank]];
      if (!times.empty() && times.begin()->first.first != times.rbegin()->first.first)
        candidate.timed = std::move(times);
      list.candidates.push_back(std::move(candidate));
    }
    if (rank < waiting.size()) {
      Candidate& candidate = sums.offPerProgram[waiting[rank]];
      candidate.name = "Off-CPU time of " + programName(sums.programs.list[waiting[rank]]) + ": " +
                       weightText(Measure::OffCpuNanoseconds, candidate.total);
      candidate.measure = Measure::OffCpuNanoseconds;
      candidate.order = offOrder + 1 + static_cast<int>(rank);
      candidate.cap = share(options, kProgramShare);
      list.candidates.push_back(std::move(candidate));
    }
  }
}

} // namespace

std::string seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

std::string weightText(Measure measure, std::uint64_t total) {
  switch (measure) {
  case Measure::CpuSamples:
    return std::to_string(total) + " samples";
  case Measure::OffCpuNanoseconds:
    return seconds(total) + " switched out";
  case Measure::Events:
    break;
  }
  return std::to_string(total) + " events";
}

SampleSums sumSamples(const StackFold& fold, const SpeedscopeOptions& options) {
  SampleSums sums;
  sums.programs = groupPrograms(fold);
  const ProcessKinds kinds = classifyProcesses(fold);
  const auto& series = fold.series();
  sums.cpu = mainCpuSeries(fold);
  for (std::uint32_t i = 0; i < series.size(); ++i)
    if (series[i].measure == Measure::OffCpuNanoseconds)
      sums.offCpu = i;
  if (options.command)
    sums.commandPids = commandProcesses(fold, *options.command);
  // The page's order of the first few; the rest is placed by listCandidates.
  sums.command = required("", Measure::CpuSamples, share(options, kCommandShare), 0);
  sums.commandOff = required("", Measure::OffCpuNanoseconds, share(options, kCommandOffShare), 1);
  sums.busy = required(kBusyName, Measure::CpuSamples, share(options, kBusyShare), 2);
  sums.all = required("All", Measure::CpuSamples, share(options, kAllShare), 3);
  sums.offAll = required("Off-CPU time, all processes", Measure::OffCpuNanoseconds,
                         share(options, kOffAllShare), 0);
  for (const auto& w : fold.weights()) {
    if (sums.cpu && w.series == *sums.cpu) {
      add(sums.all, w.node, w.weight);
      if (w.pid != 0) {
        add(sums.busy, w.node, w.weight);
        add(sums.perProgram[programOf(sums.programs, w.pid)], w.node, w.weight);
      }
    } else if (sums.offCpu && w.series == *sums.offCpu) {
      if (sums.commandPids.count(w.pid) > 0)
        add(sums.commandOff, w.node, w.weight);
      // The kernel's threads wait for work all their lives, and the
      // capture's own processes are not what the user asks about.
      if (kinds.kernelThreads.count(w.pid) > 0 || kinds.capture.count(w.pid) > 0) {
        sums.offAside.insert(w.pid);
        sums.offAsideNs += w.weight;
        continue;
      }
      add(sums.offAll, w.node, w.weight);
      add(sums.offPerProgram[programOf(sums.programs, w.pid)], w.node, w.weight);
    } else if (series[w.series].measure == Measure::Events) {
      add(sums.events[w.series], w.node, w.weight);
    }
  }
  return sums;
}

void addTimeOrder(const StackFold& fold, SampleSums& sums) {
  if (!sums.cpu)
    return;
  // Only the programs that may get a profile of their own.
  std::vector<std::pair<std::uint64_t, std::size_t>> byTotal;
  for (const auto& [index, candidate] : sums.perProgram)
    byTotal.emplace_back(candidate.total, index);
  std::sort(byTotal.rbegin(), byTotal.rend());
  std::set<std::size_t> timedPrograms;
  for (std::size_t i = 0; i < byTotal.size() && i < kMostPrograms; ++i)
    timedPrograms.insert(byTotal[i].second);
  for (const auto& t : fold.timeline()) {
    if (t.series != *sums.cpu || t.pid == 0)
      continue;
    if (sums.commandPids.count(t.pid) > 0)
      sums.command.timed[{t.slice, t.node}] += t.weight;
    const std::size_t program = programOf(sums.programs, t.pid);
    if (timedPrograms.count(program) > 0)
      sums.programTimes[program][{t.slice, t.node}] += t.weight;
  }
  for (const auto& [key, weight] : sums.command.timed)
    add(sums.command, key.second, weight);
}

CandidateList listCandidates(const StackFold& fold, const SpeedscopeOptions& options,
                             SampleSums& sums) {
  CandidateList list;
  // Read before the views move into the list.
  const std::uint64_t busyTotal = sums.busy.total;
  const std::uint64_t offTotal = sums.offAll.total;
  listCommandAndMachine(options, sums, list);
  // The page's order: the command, the whole machine, busiest programs,
  // off-CPU, events.
  const int processOrder = 4;
  const int programs = static_cast<int>(sums.programs.list.size());
  const int offOrder = processOrder + programs + 1;
  const int eventOrder = offOrder + programs + 1;
  listOffCpuAndEvents(fold, sums, offOrder, eventOrder, list);
  listPrograms(options, sums, busyTotal, offTotal, processOrder, offOrder, list);
  return list;
}

} // namespace ovk::capture::speedscope
