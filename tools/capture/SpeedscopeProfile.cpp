/*
 * Builds the JSON that speedscope reads from a StackFold, within a byte budget.
 * buildSpeedscopeProfile() groups processes into programs, shares the weights out among candidate
 * profiles, renders these in order of priority and keeps those that fit, then puts the kept ones
 * in the page's order. The profiles share one frame table: FrameNumbers gives a frame its number
 * when a rendered profile first uses it. Each render() must therefore be followed by commit() or
 * rollback() before the next, so that a profile left out leaves no frames behind.
 */
#include "SpeedscopeProfile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

namespace ovk::capture {
namespace {

constexpr const char* kSchema = "https://www.speedscope.app/file-format-schema.json";
// Applies separately to the CPU profiles and to the off-CPU ones, so up to 30 of each can be
// candidates.
constexpr std::size_t kMostPrograms = 30;
constexpr const char* kUnnamedProcesses = "processes perf could not name (:PID)";

// One profile that may go on the page. `total` must grow with every weight added to `stacks`,
// since it is written as the profile's end value.
struct Candidate {
  std::string name;
  Measure measure = Measure::CpuSamples;
  /// Kept whatever the budget says.
  bool required = false;
  /// The page's order; the budget takes candidates by priority instead.
  int order = 0;
  // Weight by node of the fold; weights from different processes or threads that share a node are
  // added together.
  std::map<std::uint32_t, std::uint64_t> stacks;
  std::uint64_t total = 0;
};

// Three decimals: 1234567890 ns gives "1.235 s".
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

// Frame ids as the page numbers them: in order of first use by a kept profile.
class FrameNumbers {
public:
  // Keeps a reference, so the fold must outlive this object.
  explicit FrameNumbers(const StackFold& fold) : fold_(fold) {}

  // The profile's samples and weights; the frames it adds are pending until
  // commit() or rollback().
  std::string
  render(const Candidate& candidate,
         const std::vector<std::pair<std::vector<std::uint32_t>, std::uint64_t>>& rows) {
    // Each row adds one entry to both arrays, which keeps them equally long; a length above 1
    // means that something follows the bracket and a comma is due. In a first profile, the paths
    // {7,9} with weight 3 and {7} with weight 2 give samples [[0,1],[0]] and weights [3,2].
    std::string samples = "[";
    std::string weights = "[";
    for (const auto& [path, weight] : rows) {
      samples += samples.size() > 1 ? ",[" : "[";
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0)
          samples += ',';
        samples += std::to_string(number(path[i]));
      }
      samples += ']';
      weights += (weights.size() > 1 ? "," : "") + std::to_string(weight);
    }
    samples += ']';
    weights += ']';
    const char* unit = candidate.measure == Measure::OffCpuNanoseconds ? "nanoseconds" : "none";
    return "{\"type\":\"sampled\",\"name\":" + jsonString(candidate.name) + ",\"unit\":\"" + unit +
           "\",\"startValue\":0,\"endValue\":" + std::to_string(candidate.total) +
           ",\"samples\":" + samples + ",\"weights\":" + weights + "}";
  }
  std::size_t pendingBytes() const { return pendingBytes_; }
  // Appends the pending frames in the order they were numbered, which makes each frame's id its
  // index in `order_`.
  void commit() {
    for (const auto frame : pending_)
      order_.push_back(frame);
    pending_.clear();
    pendingBytes_ = 0;
  }
  // Forgets the pending numbers, so the next profile gets them again and the ids stay without
  // gaps. Committed frames keep theirs.
  void rollback() {
    for (const auto frame : pending_)
      numbers_.erase(frame);
    pending_.clear();
    pendingBytes_ = 0;
  }
  // A frame's place in this array is its id, so the array may only be written out once the last
  // profile has been committed or rolled back.
  std::string framesJson() const {
    std::string out = "[";
    for (std::size_t i = 0; i < order_.size(); ++i)
      out += (i > 0 ? "," : "") + frameJson(order_[i]);
    return out + "]";
  }

private:
  std::uint32_t number(std::uint32_t frame) {
    const auto found = numbers_.find(frame);
    if (found != numbers_.end())
      return found->second;
    // Pending frames count too: after 4 committed and 2 pending ones, the next id is 6.
    const auto id = static_cast<std::uint32_t>(order_.size() + pending_.size());
    numbers_.emplace(frame, id);
    pending_.push_back(frame);
    // The size of the frame's table entry and its comma. It is charged to the first profile that
    // uses the frame; later ones get it for free.
    pendingBytes_ += frameJson(frame).size() + 1;
    return id;
  }
  std::string frameJson(std::uint32_t frame) const {
    const FoldFrame& f = fold_.frame(frame);
    std::string out = "{\"name\":" + jsonString(f.name);
    if (!f.file.empty())
      out += ",\"file\":" + jsonString(f.file);
    return out + "}";
  }

  const StackFold& fold_;
  // From the fold's frame to the page's id, for committed and pending frames alike.
  std::unordered_map<std::uint32_t, std::uint32_t> numbers_;
  // Committed frames only, indexed by their id.
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> pending_;
  std::size_t pendingBytes_ = 0;
};

} // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte of a UTF-8 sequence is negative and would pass for a control
    // character below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

SpeedscopeProfile buildSpeedscopeProfile(const StackFold& fold, const SpeedscopeOptions& options) {
  const auto& series = fold.series();
  const auto weights = fold.weights();
  // A program's processes are one profile: a build's hundred compilers are
  // one busy program, not a hundred idle ones.
  struct Program {
    std::string name;
    // Shown only when the program has a single process; see who().
    std::int64_t firstPid = 0;
    std::size_t processes = 0;
    std::uint64_t cpuSamples = 0;
  };
  // A program's index here is its key in `programOf`, `perProcess` and `offPerProcess`, so the
  // order must not change from here on.
  std::vector<Program> programs;
  std::unordered_map<std::string, std::size_t> programIndex;
  std::unordered_map<std::int64_t, std::size_t> programOf;
  for (const auto& process : fold.processes()) {
    // Pid 0 is the idle task: it is no program of its own, and its samples show up only under
    // "All".
    if (process.pid == 0)
      continue;
    // perf names a thread whose task records the report lacks ":PID" (memory
    // mode keeps only the latest records): together they are one entry.
    const bool unnamed = process.name.size() > 1 && process.name[0] == ':' &&
                         process.name.find_first_not_of("0123456789", 1) == std::string::npos;
    // ":4321" counts as unnamed; a lone ":" or ":12a" keeps its own name.
    const std::string name = unnamed ? kUnnamedProcesses : process.name;
    auto found = programIndex.find(name);
    if (found == programIndex.end()) {
      found = programIndex.emplace(name, programs.size()).first;
      programs.push_back({name, process.pid, 0, 0});
    }
    Program& program = programs[found->second];
    ++program.processes;
    program.cpuSamples += process.cpuSamples;
    programOf[process.pid] = found->second;
  }

  // The main CPU series is the one with the most samples.
  std::vector<std::uint64_t> seriesTotals(series.size(), 0);
  // Each weight's series is an index into `series`.
  for (const auto& w : weights)
    seriesTotals[w.series] += w.weight;
  std::optional<std::uint32_t> cpu;
  std::optional<std::uint32_t> offCpu;
  for (std::uint32_t i = 0; i < series.size(); ++i) {
    // The strict comparison lets the first of two equally large series win.
    if (series[i].measure == Measure::CpuSamples && (!cpu || seriesTotals[i] > seriesTotals[*cpu]))
      cpu = i;
    if (series[i].measure == Measure::OffCpuNanoseconds)
      offCpu = i;
  }

  // Candidates by priority: what the budget keeps first comes first.
  std::vector<Candidate> candidates;
  int order = 0;
  // Both whole-machine profiles are required and get the first two places on the page. This one
  // must also be first among the candidates, since front() is read further down for its total and
  // its name.
  Candidate busy{"All processes except idle", Measure::CpuSamples, true, order++, {}, 0};
  Candidate all{"All", Measure::CpuSamples, true, order++, {}, 0};
  std::map<std::size_t, Candidate> perProcess;
  std::map<std::size_t, Candidate> offPerProcess;
  Candidate offAll{"Off-CPU time, all processes", Measure::OffCpuNanoseconds, false, 0, {}, 0};
  std::map<std::uint32_t, Candidate> events;
  for (const auto& w : weights) {
    // Each weight takes at most one of these branches. CPU samples of a series other than the main
    // one match none of them, so counts from different series are never added up.
    if (cpu && w.series == *cpu) {
      all.stacks[w.node] += w.weight;
      all.total += w.weight;
      // This test is the whole difference between the two profiles: idle samples reach `all` but
      // not `busy`.
      if (w.pid != 0) {
        busy.stacks[w.node] += w.weight;
        busy.total += w.weight;
        auto& mine = perProcess[programOf[w.pid]];
        mine.stacks[w.node] += w.weight;
        mine.total += w.weight;
      }
    } else if (offCpu && w.series == *offCpu) {
      offAll.stacks[w.node] += w.weight;
      offAll.total += w.weight;
      auto& mine = offPerProcess[programOf[w.pid]];
      mine.stacks[w.node] += w.weight;
      mine.total += w.weight;
    } else if (series[w.series].measure == Measure::Events) {
      // Keyed by series, so each recorded event gets a profile of its own.
      auto& mine = events[w.series];
      mine.stacks[w.node] += w.weight;
      mine.total += w.weight;
    }
  }
  busy.name += ": " + weightText(Measure::CpuSamples, busy.total);
  all.name += ": " + weightText(Measure::CpuSamples, all.total);
  candidates.push_back(std::move(busy));
  candidates.push_back(std::move(all));

  // The page's order: whole machine, busiest processes, off-CPU, events.
  const int processOrder = order;
  // Each group gets a range wide enough for all programs, so the groups cannot overlap. With 5
  // programs, the CPU profiles take 2 to 6, the off-CPU sum 8, the off-CPU profiles 9 to 13, and
  // the events start at 14.
  const int offOrder = processOrder + static_cast<int>(programs.size()) + 1;
  const int eventOrder = offOrder + static_cast<int>(programs.size()) + 1;
  // Copied now, because `offAll` may be moved into the candidates below while the ranking still
  // needs its total.
  const std::uint64_t offTotal = offAll.total;
  if (offAll.total > 0) {
    offAll.order = offOrder;
    offAll.name += ": " + weightText(Measure::OffCpuNanoseconds, offAll.total);
    candidates.push_back(std::move(offAll));
  }
  for (auto& [index, candidate] : events) {
    // An event recorded without stacks (a wake-up that only names who woke
    // whom) has nothing to draw.
    if (std::all_of(candidate.stacks.begin(), candidate.stacks.end(),
                    [&](const auto& stack) { return fold.path(stack.first).size() < 2; }))
      continue;
    candidate.name =
        series[index].event + ", all processes: " + weightText(Measure::Events, candidate.total);
    candidate.measure = Measure::Events;
    candidate.order = eventOrder + static_cast<int>(index);
    candidates.push_back(std::move(candidate));
  }
  // Beyond a few dozen programs, or below a hundredth of the whole, a profile
  // of its own is a list entry nobody opens. Programs rank by their CPU
  // samples for the CPU profiles and by their time switched out for the
  // off-CPU ones: a program that waits all the time may never run.
  auto top = [&](const std::map<std::size_t, Candidate>& of, std::uint64_t whole) {
    // The hundredth is tested in whole numbers: of 5000 samples, 50 are enough and 49 are not. The
    // test for zero matters when `whole` itself is 0, which every total would otherwise pass.
    std::vector<std::size_t> out;
    for (const auto& [index, candidate] : of)
      if (candidate.total * 100 >= whole && candidate.total > 0)
        out.push_back(index);
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return of.at(a).total > of.at(b).total; });
    if (out.size() > kMostPrograms)
      out.resize(kMostPrograms);
    return out;
  };
  // The front candidate is the one without idle time, so a mostly idle machine does not push its
  // programs below the hundredth.
  const std::vector<std::size_t> busiest = top(perProcess, candidates.front().total);
  const std::vector<std::size_t> waiting = top(offPerProcess, offTotal);
  const std::size_t skippedPrograms = programs.size() - busiest.size();
  // Gives "make (pid 812)" for a single process and "make (12 processes)" for several.
  auto who = [&](std::size_t index) {
    const Program& program = programs[index];
    return program.name + (program.processes == 1
                               ? " (pid " + std::to_string(program.firstPid) + ")"
                               : " (" + std::to_string(program.processes) + " processes)");
  };
  // By rank, so that the budget keeps the busiest and the longest waiting
  // alike.
  for (std::size_t rank = 0; rank < std::max(busiest.size(), waiting.size()); ++rank) {
    // The two lists take turns: busiest, longest waiting, second busiest, second longest waiting,
    // and so on; when one ends, the other goes on alone. The page's order is set apart from this
    // by `order`.
    if (rank < busiest.size()) {
      Candidate& candidate = perProcess[busiest[rank]];
      candidate.name = who(busiest[rank]) + ": " + weightText(Measure::CpuSamples, candidate.total);
      candidate.order = processOrder + static_cast<int>(rank);
      candidates.push_back(std::move(candidate));
    }
    if (rank < waiting.size()) {
      Candidate& candidate = offPerProcess[waiting[rank]];
      candidate.name = "Off-CPU time of " + who(waiting[rank]) + ": " +
                       weightText(Measure::OffCpuNanoseconds, candidate.total);
      candidate.measure = Measure::OffCpuNanoseconds;
      candidate.order = offOrder + 1 + static_cast<int>(rank);
      candidates.push_back(std::move(candidate));
    }
  }

  // Stacks sort by their frames' names, root first.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> paths;
  auto pathOf = [&](std::uint32_t node) -> const std::vector<std::uint32_t>& {
    auto found = paths.find(node);
    if (found == paths.end())
      found = paths.emplace(node, fold.path(node)).first;
    return found->second;
  };
  // Compares names, not frame numbers. A stack that is the beginning of another comes first, and
  // stacks with the same outer frames end up side by side.
  auto byNames = [&](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [&](std::uint32_t x, std::uint32_t y) { return fold.frame(x).name < fold.frame(y).name; });
  };

  FrameNumbers numbers(fold);
  // The finished text waits here, since the budget takes the profiles in one order and the page
  // shows them in another.
  struct Kept {
    int order;
    std::string name;
    std::string json;
  };
  std::vector<Kept> kept;
  std::vector<std::string> leftOut;
  // Counts the kept profiles with the frames they brought in, not the JSON around them.
  std::size_t used = 0;
  for (const auto& candidate : candidates) {
    std::vector<std::pair<std::vector<std::uint32_t>, std::uint64_t>> rows;
    rows.reserve(candidate.stacks.size());
    for (const auto& [node, weight] : candidate.stacks)
      rows.emplace_back(pathOf(node), weight);
    std::sort(rows.begin(), rows.end(),
              [&](const auto& a, const auto& b) { return byNames(a.first, b.first); });
    // Rendered before the budget is asked, because the cost depends on which frames no kept
    // profile has used yet.
    std::string json = numbers.render(candidate, rows);
    const std::size_t cost = json.size() + numbers.pendingBytes() + 1;
    // Required profiles stay even beyond the budget, yet they use it up for the rest. One that
    // does not fit does not end the loop: with 900 of 1000 bytes used, a cost of 150 is left out,
    // and a later cost of 80 still goes in.
    if (!candidate.required && used + cost > options.budgetBytes) {
      numbers.rollback();
      leftOut.push_back(candidate.name);
      continue;
    }
    numbers.commit();
    used += cost;
    kept.push_back({candidate.order, candidate.name, std::move(json)});
  }
  // Sorting moves whole profiles only; the frame ids inside them stay right, as the table keeps
  // the order of commits.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.order < b.order; });

  SpeedscopeProfile out;
  std::string profilesJson;
  for (const auto& profile : kept) {
    profilesJson += (profilesJson.empty() ? "" : ",") + profile.json;
    out.profileNames.push_back(profile.name);
  }
  // The whole page takes the name of the profile without idle time, after the caller's label if
  // there is one.
  const std::string groupName =
      (options.label.empty() ? "" : options.label + ": ") + candidates.front().name;
  // Written after the loop, so the frame table holds just what the kept profiles use.
  out.json = std::string("{\"$schema\":\"") + kSchema + "\",\"name\":" + jsonString(groupName) +
             ",\"exporter\":\"ovk-capture\",\"activeProfileIndex\":0,\"shared\":{\"frames\":" +
             numbers.framesJson() + "},\"profiles\":[" + profilesJson + "]}";

  out.notes.push_back("Samples are added up per distinct stack, so the Time Order view shows the "
                      "stacks sorted by name, not in the order they ran.");
  // Both ends are needed for a span; a fold that lacks either gives no such note.
  if (fold.firstTime() && fold.lastTime())
    out.notes.push_back("The recording's samples span " +
                        seconds(*fold.lastTime() - *fold.firstTime()) + ".");
  if (offCpu)
    out.notes.push_back("Off-CPU time runs from a thread's switch-out to its next switch-in; a "
                        "thread still switched out when the recording ended is not counted.");
  else
    out.notes.push_back("The recording has no context switches, so the page has no off-CPU time.");
  // Counts the programs that top() did not pick for a CPU profile. Those picked but dropped by the
  // budget are named in the next note instead.
  if (skippedPrograms > 0)
    out.notes.push_back(std::to_string(skippedPrograms) +
                        " programs with few samples have no profile of their own; they are in "
                        "\"All processes except idle\".");
  if (!leftOut.empty()) {
    std::string list;
    // Names at most 20: of 23 left out, the list gives 20 and ends in "and 3 more".
    for (std::size_t i = 0; i < leftOut.size() && i < 20; ++i)
      list += (list.empty() ? "" : "; ") + leftOut[i];
    if (leftOut.size() > 20)
      list += "; and " + std::to_string(leftOut.size() - 20) + " more";
    out.notes.push_back("Left out to keep the page small (" + std::to_string(leftOut.size()) +
                        " profiles): " + list +
                        ". Report.folded.txt beside the page holds every CPU stack.");
  }
  return out;
}

} // namespace ovk::capture
