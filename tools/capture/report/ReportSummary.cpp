/*
 * Turns a folded report into the plain-text summary. renderReportSummary picks the main CPU
 * series, takes the fold's weights once and hands both to the section writers, which append to one
 * stream in a fixed order: the command, the CPU, then the remaining series. Each section filters
 * the same weights by series and pid, adds them up in maps keyed by name, and has them sorted and
 * cut for printing. The fold is only read, and no state outlives a call.
 */
#include "report/ReportSummary.h"

#include "children/ChildProcess.h"
#include "fold/ProcessKinds.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <unordered_map>

namespace ovk::capture {
namespace {

constexpr std::size_t kPidsBeneath = 3;
constexpr std::size_t kThreadsBeneath = 3;
// Counts the frames nearest the sampled function; longer paths lose their outer callers.
constexpr std::size_t kPathFrames = 5;

// The width of 5 lines up the percent signs in lists: 1 of 8 gives " 12.5%". A whole of zero gives
// 0.0% instead of a division by zero.
std::string share(std::uint64_t part, std::uint64_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// For shares inside a sentence, where the column padding would show. The text ends in a percent
// sign, so a character other than a space is found every time.
std::string trimmedShare(std::uint64_t part, std::uint64_t whole) {
  std::string text = share(part, whole);
  return text.substr(text.find_first_not_of(' '));
}

std::string count(std::uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%9llu", static_cast<unsigned long long>(n));
  return text;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

// Bracketed names are kept whole, since they are not file paths and a slash inside one separates
// nothing. "/usr/lib/libc.so.6" becomes "libc.so.6".
std::string baseName(const std::string& path) {
  if (!path.empty() && path[0] == '[')
    return path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file is part of the key that hottest() adds up by, so functions of the same name in
// differently named files stay apart.
std::string functionName(const FoldFrame& frame) {
  return frame.file.empty() ? frame.name : frame.name + "  (" + baseName(frame.file) + ")";
}

// The weight's unit is that of the series it was added up from: samples for the CPU lists,
// nanoseconds for the time off the CPU.
struct Ranked {
  std::string name;
  std::uint64_t weight = 0;
};

std::vector<Ranked> ranked(const std::map<std::string, std::uint64_t>& weights, std::size_t top) {
  std::vector<Ranked> out;
  for (const auto& [name, weight] : weights)
    out.push_back({name, weight});
  // The map is ordered by name: equal weights stay in name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Ranked& a, const Ranked& b) { return a.weight > b.weight; });
  // Cut only after sorting, so that what is dropped is the lightest.
  if (out.size() > top)
    out.resize(top);
  return out;
}

// Self samples by function and samples by call path, over the stacks whose
// process `keep` takes.
template <typename Keep>
void hottest(const StackFold& fold, const std::vector<StackWeight>& weights, std::uint32_t series,
             Keep keep, std::size_t top, std::vector<Ranked>& functions, std::vector<Ranked>& paths,
             std::uint64_t& total) {
  std::map<std::string, std::uint64_t> byFunction;
  std::map<std::string, std::uint64_t> byPath;
  // Counts every sample kept, also those without a stack and those whose function falls below the
  // cut to `top`, so the printed shares need not add up to 100%.
  total = 0;
  for (const auto& w : weights) {
    if (w.series != series || !keep(w.pid))
      continue;
    total += w.weight;
    const auto path = fold.path(w.node);
    // Element 0 of a path is not a function to show, so a path of one element has no frames. Such
    // samples count under a name of their own and get no call path.
    if (path.size() < 2) {
      byFunction["(no stack)"] += w.weight;
      continue;
    }
    // The last element is the function the sample was taken in, which makes this self weight; its
    // callers come before it.
    byFunction[functionName(fold.frame(path.back()))] += w.weight;
    std::string text;
    // With 6 elements, first is 1 and all five frames show. With 7, first is 7 - 5 = 2, so the
    // outermost frame gives way to the dots. Long paths that share their last five frames
    // therefore add up under one text.
    const std::size_t first = path.size() > kPathFrames + 1 ? path.size() - kPathFrames : 1;
    if (first > 1)
      text = "... > ";
    for (std::size_t i = first; i < path.size(); ++i)
      text += (i > first ? " > " : "") + fold.frame(path[i]).name;
    byPath[text] += w.weight;
  }
  functions = ranked(byFunction, top);
  paths = ranked(byPath, top);
}

// The caller picks `whole`: the command's own samples in its section, the busy samples in the CPU
// section.
void list(std::ostringstream& out, const std::vector<Ranked>& entries, std::uint64_t whole) {
  for (const auto& entry : entries)
    out << "    " << share(entry.weight, whole) << ' ' << count(entry.weight) << "  " << entry.name
        << '\n';
}

std::string eventTitle(const std::string& event) {
  if (event == "sched:sched_switch")
    return "Context switches (" + event + ")";
  if (event == "sched:sched_wakeup" || event == "sched:sched_waking")
    return "Wake-ups (" + event + ")";
  return event;
}

void commandSection(std::ostringstream& out, const StackFold& fold,
                    const std::vector<StackWeight>& weights,
                    const std::optional<std::uint32_t>& cpu, const CommandRecord& command,
                    std::size_t top) {
  const std::set<std::int64_t> pids = commandProcesses(fold, command);
  out << (command.attached ? "The program: " : "The command: ") << command.name << " (pid "
      << command.root << (pids.size() > 1 ? ", " + std::to_string(pids.size()) + " processes" : "")
      << ")\n";
  std::vector<std::string> facts;
  // A wait status is how the command ended. Without one, only a command that was not attached to
  // is said to be still running; for an attached program nothing is said.
  if (command.waitStatus)
    facts.push_back(process::describeWaitStatus(*command.waitStatus));
  else if (!command.attached)
    facts.push_back("still running when the recording ended");
  if (command.wallSeconds)
    facts.push_back(seconds(*command.wallSeconds) + (command.attached ? " followed" : " wall"));
  std::uint64_t machine = 0;
  std::vector<Ranked> functions;
  std::vector<Ranked> paths;
  std::uint64_t mine = 0;
  if (cpu) {
    // Counts the whole series, idle task included, so the command's share is of all CPU time. The
    // CPU section's lists are shares of the busy samples alone.
    for (const auto& w : weights)
      if (w.series == *cpu)
        machine += w.weight;
    hottest(
        fold, weights, *cpu, [&](std::int64_t pid) { return pids.count(pid) > 0; }, top, functions,
        paths, mine);
  }
  // The CPU time in the command's record is preferred; the samples give an estimate only when it
  // is missing.
  std::optional<double> cpuSeconds = command.cpuSeconds;
  if (!cpuSeconds && cpu) {
    // cpu-clock's and task-clock's periods are the nanoseconds a sample
    // stands for.
    std::uint64_t ns = 0;
    for (const auto pid : pids)
      ns += fold.periodSum(*cpu, pid);
    const std::string& event = fold.series()[*cpu].event;
    // A prefix test, so an event name with a suffix still matches. For other events the period is
    // not a time, and no CPU time is given. A sum of 2,500,000,000 becomes "2.50 s CPU".
    if (ns > 0 && (event.rfind("cpu-clock", 0) == 0 || event.rfind("task-clock", 0) == 0))
      cpuSeconds = static_cast<double>(ns) / 1e9;
  }
  if (cpuSeconds)
    facts.push_back(seconds(*cpuSeconds) + " CPU");
  if (cpu)
    facts.push_back(trimmedShare(mine, machine) + " of the machine's CPU time (" +
                    std::to_string(mine) + " of " + std::to_string(machine) + " samples)");
  std::string line;
  for (const auto& fact : facts)
    line += (line.empty() ? "" : ", ") + fact;
  out << "  " << line << '\n';
  // Also taken when the report has no CPU series, since `mine` then stays zero.
  if (mine == 0) {
    out << "  The report holds no CPU samples of it.\n";
    return;
  }
  out << "  Its hottest functions (self, share of its " << mine << " samples):\n";
  list(out, functions, mine);
  out << "  Its hottest call paths:\n";
  list(out,
       std::vector<Ranked>(paths.begin(), paths.begin() + std::min<std::size_t>(paths.size(), 5)),
       mine);
}

// The busiest programs, and beneath each its busiest pids and their
// busiest threads.
void busiestPrograms(std::ostringstream& out, const StackFold& fold, std::uint64_t busy,
                     const SummaryOptions& options) {
  // The loops below stop at the first entry without samples, so they count on programs, and the
  // pids within each, coming busiest first. Threads are named in the order the fold gives them.
  const Programs programs = groupPrograms(fold);
  std::unordered_map<std::int64_t, std::vector<ThreadTotal>> threadsOf;
  for (const auto& thread : fold.threads())
    threadsOf[thread.pid].push_back(thread);
  std::unordered_map<std::int64_t, std::uint64_t> byPid;
  for (const auto& process : fold.processes())
    byPid[process.pid] = process.cpuSamples;
  out << "  Busiest programs (share of the busy samples, samples; beneath, their busiest "
         "pids and threads):\n";
  for (std::size_t i = 0; i < programs.list.size() && i < options.top; ++i) {
    const Program& program = programs.list[i];
    if (program.cpuSamples == 0)
      break;
    out << "    " << share(program.cpuSamples, busy) << ' ' << count(program.cpuSamples) << "  "
        << program.name
        << (program.pids.size() > 1 ? " (" + std::to_string(program.pids.size()) + " processes)"
                                    : "")
        << '\n';
    for (std::size_t p = 0; p < program.pids.size() && p < kPidsBeneath; ++p) {
      const std::int64_t pid = program.pids[p];
      // A pid the fold has no process total for reads as zero here and ends the list too.
      if (byPid[pid] == 0)
        break;
      const auto& threads = threadsOf[pid];
      std::string names;
      for (std::size_t t = 0; t < threads.size() && t < kThreadsBeneath; ++t)
        names += (t > 0 ? ", " : "") + threads[t].name + " (tid " + std::to_string(threads[t].tid) +
                 ") " + std::to_string(threads[t].cpuSamples);
      // Five threads give three names and then ", 2 more threads".
      if (threads.size() > kThreadsBeneath)
        names += ", " + std::to_string(threads.size() - kThreadsBeneath) + " more threads";
      out << "            " << count(byPid[pid]) << "  pid " << pid << ": " << names << '\n';
    }
  }
}

// The CPU's samples: busy and idle, the busiest programs and functions.
void cpuSection(std::ostringstream& out, const StackFold& fold,
                const std::vector<StackWeight>& weights, std::uint32_t cpu,
                const SummaryOptions& options) {
  std::uint64_t all = 0;
  std::uint64_t idle = 0;
  for (const auto& w : weights) {
    if (w.series != cpu)
      continue;
    all += w.weight;
    // Pid 0 is the idle task. With 1000 samples, 700 of them its own, the line says busy 30.0%,
    // idle 70.0%.
    if (w.pid == 0)
      idle += w.weight;
  }
  const std::uint64_t busy = all - idle;
  out << "CPU (" << fold.series()[cpu].event << ", " << all << " samples): busy "
      << trimmedShare(busy, all) << ", idle " << trimmedShare(idle, all) << " (the idle task's "
      << idle << " samples)\n";
  if (busy == 0)
    return;
  busiestPrograms(out, fold, busy, options);
  std::vector<Ranked> functions;
  std::vector<Ranked> paths;
  std::uint64_t total = 0;
  // Leaves out pid 0 as the busy count does, so `total` equals `busy`; the call paths are not
  // printed in this section.
  hottest(
      fold, weights, cpu, [](std::int64_t pid) { return pid != 0; }, options.top, functions, paths,
      total);
  out << "  Busiest functions (self, busy samples only):\n";
  list(out, functions, busy);
}

// The time switched out: in all, the command's, the longest waiting
// programs, and what was left out of them.
void offCpuSection(std::ostringstream& out, const StackFold& fold,
                   const std::vector<StackWeight>& weights, std::uint32_t s,
                   const ProcessKinds& kinds, const Programs& programs,
                   const SummaryOptions& options) {
  std::uint64_t ns = 0;
  std::uint64_t leftOutNs = 0;
  std::set<std::int64_t> leftOut;
  std::map<std::string, std::uint64_t> byProgram;
  for (const auto& w : weights) {
    if (w.series != s)
      continue;
    // Weights of this series are nanoseconds, so the number of switches has to come from
    // recordsOf. The sum is taken before anything is left out and covers the whole machine.
    ns += w.weight;
    if (kinds.kernelThreads.count(w.pid) || kinds.capture.count(w.pid)) {
      // One pid can have many weights, one for each stack; the set counts it once.
      leftOut.insert(w.pid);
      leftOutNs += w.weight;
      continue;
    }
    // A pid that belongs to no program is listed under its number, so its time still shows.
    const auto found = programs.of.find(w.pid);
    byProgram[found == programs.of.end() ? "pid " + std::to_string(w.pid)
                                         : programs.list[found->second].name] += w.weight;
  }
  out << eventTitle(fold.series()[s].event) << ": " << fold.recordsOf(s) << " switches, "
      << seconds(static_cast<double>(ns) / 1e9) << " off the CPU in all\n";
  if (options.command) {
    // Goes over all weights again, without the filter for kernel threads and the capture's
    // processes, so this figure may include time that the list below leaves out.
    const auto pids = commandProcesses(fold, *options.command);
    std::uint64_t mine = 0;
    for (const auto& w : weights)
      if (w.series == s && pids.count(w.pid))
        mine += w.weight;
    out << "  The command's processes: " << seconds(static_cast<double>(mine) / 1e9)
        << " off the CPU\n";
  }
  out << "  Longest waiting programs (seconds off the CPU):\n";
  for (const auto& entry : ranked(byProgram, options.top)) {
    char text[32];
    std::snprintf(text, sizeof text, "%12.2f s", static_cast<double>(entry.weight) / 1e9);
    out << "  " << text << "  " << entry.name << '\n';
  }
  if (!leftOut.empty())
    out << "  Left out above: " << leftOut.size()
        << " kernel threads and processes of the capture (perf, the recorder, ovk-capture), "
        << seconds(static_cast<double>(leftOutNs) / 1e9) << " off the CPU\n";
}

} // namespace

// Compares record counts, not weights. On a tie the earlier series stays: counts of 100, 400 and
// 400 give index 1. Empty when no series measures CPU samples.
std::optional<std::uint32_t> mainCpuSeries(const StackFold& fold) {
  std::optional<std::uint32_t> cpu;
  for (std::uint32_t i = 0; i < fold.series().size(); ++i)
    if (fold.series()[i].measure == Measure::CpuSamples &&
        (!cpu || fold.recordsOf(i) > fold.recordsOf(*cpu)))
      cpu = i;
  return cpu;
}

// The command section and the off-CPU section both get their pids here, so they agree on which
// processes are the command's.
std::set<std::int64_t> commandProcesses(const StackFold& fold, const CommandRecord& command) {
  return withDescendants(command.pids, fold.forks());
}

// readReport runs this on a second thread while the stack files are written from the same fold, so
// nothing called from here may change the fold.
std::string renderReportSummary(const StackFold& fold, const SummaryOptions& options) {
  std::ostringstream out;
  const auto cpu = mainCpuSeries(fold);
  // The fold adds its threads up into processes on each call: once here.
  const std::vector<StackWeight> weights = fold.weights();
  if (options.command)
    commandSection(out, fold, weights, cpu, *options.command, options.top);
  if (cpu)
    cpuSection(out, fold, weights, *cpu, options);
  const ProcessKinds kinds = classifyProcesses(fold);
  const Programs programs = groupPrograms(fold);
  for (std::uint32_t s = 0; s < fold.series().size(); ++s) {
    const FoldSeries& series = fold.series()[s];
    // Already has its section above. Any further CPU series gets just a line with its count.
    if (cpu && s == *cpu)
      continue;
    if (series.measure == Measure::OffCpuNanoseconds)
      offCpuSection(out, fold, weights, s, kinds, programs, options);
    else
      out << eventTitle(series.event) << ": " << fold.recordsOf(s)
          << (series.measure == Measure::CpuSamples ? " samples" : " events") << '\n';
  }
  if (fold.records() == 0)
    out << "The report holds no samples.\n";
  return out.str();
}

} // namespace ovk::capture
