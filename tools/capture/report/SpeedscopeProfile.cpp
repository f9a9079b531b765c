#include "report/SpeedscopeProfile.h"

#include "fold/ProcessKinds.h"
#include "report/ReportSummary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

namespace ovk::capture {
namespace {

constexpr const char* kSchema = "https://www.speedscope.app/file-format-schema.json";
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
// A time-ordered profile is coarsened to fit, up to this many stretches
// taken together, before its rarest stacks go.
constexpr std::uint64_t kMostCoarsening = 64;

// A profile's samples: each a stack (its node) and its weight.
using Rows = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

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
  /// The samples by stretch of time, for a profile in time order:
  /// (stretch, node) -> weight.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> timed;
};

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
  explicit FrameNumbers(const StackFold& fold) : fold_(fold) {}

  // The profile's samples and weights; the frames it adds are pending until
  // commit() or rollback().
  std::string render(const Candidate& candidate, const Rows& rows) {
    std::string samples = "[";
    std::string weights = "[";
    char digits[24];
    for (const auto& [node, weight] : rows) {
      path_.clear();
      for (std::uint32_t at = node; at != StackFold::kNoParent; at = fold_.parentOf(at))
        path_.push_back(fold_.frameOf(at));
      samples += samples.size() > 1 ? ",[" : "[";
      for (std::size_t i = path_.size(); i-- > 0;) {
        const int n = std::snprintf(digits, sizeof digits, i + 1 == path_.size() ? "%u" : ",%u",
                                    number(path_[i]));
        samples.append(digits, static_cast<std::size_t>(n));
      }
      samples += ']';
      const int n = std::snprintf(digits, sizeof digits, weights.size() > 1 ? ",%llu" : "%llu",
                                  static_cast<unsigned long long>(weight));
      weights.append(digits, static_cast<std::size_t>(n));
    }
    samples += ']';
    weights += ']';
    const char* unit = candidate.measure == Measure::OffCpuNanoseconds ? "nanoseconds" : "none";
    return "{\"type\":\"sampled\",\"name\":" + jsonString(candidate.name) + ",\"unit\":\"" + unit +
           "\",\"startValue\":0,\"endValue\":" + std::to_string(candidate.total) +
           ",\"samples\":" + samples + ",\"weights\":" + weights + "}";
  }
  std::size_t pendingBytes() const { return pendingBytes_; }
  void commit() {
    for (const auto frame : pending_)
      order_.push_back(frame);
    pending_.clear();
    pendingBytes_ = 0;
  }
  void rollback() {
    for (const auto frame : pending_)
      numbers_.erase(frame);
    pending_.clear();
    pendingBytes_ = 0;
  }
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
    const auto id = static_cast<std::uint32_t>(order_.size() + pending_.size());
    numbers_.emplace(frame, id);
    pending_.push_back(frame);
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
  std::vector<std::uint32_t> path_;
  std::unordered_map<std::uint32_t, std::uint32_t> numbers_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> pending_;
  std::size_t pendingBytes_ = 0;
};

} // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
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
  const Programs programs = groupPrograms(fold);
  const ProcessKinds kinds = classifyProcesses(fold);
  const auto programOf = [&](std::int64_t pid) {
    const auto found = programs.of.find(pid);
    return found == programs.of.end() ? programs.list.size() : found->second;
  };

  const std::optional<std::uint32_t> cpu = mainCpuSeries(fold);
  std::optional<std::uint32_t> offCpu;
  for (std::uint32_t i = 0; i < series.size(); ++i)
    if (series[i].measure == Measure::OffCpuNanoseconds)
      offCpu = i;
  std::set<std::int64_t> commandPids;
  if (options.command)
    commandPids = commandProcesses(fold, *options.command);
  const auto ofCommand = [&](std::int64_t pid) { return commandPids.count(pid) > 0; };
  const auto waitsAside = [&](std::int64_t pid) {
    return kinds.kernelThreads.count(pid) > 0 || kinds.capture.count(pid) > 0;
  };

  const auto share = [&](std::size_t thousandths) {
    return options.budgetBytes / 1000 * thousandths;
  };
  std::vector<Candidate> candidates;
  int order = 0;
  Candidate command{"", Measure::CpuSamples, true, share(kCommandShare), order++, {}, 0, {}};
  Candidate commandOff{
      "", Measure::OffCpuNanoseconds, true, share(kCommandOffShare), order++, {}, 0, {}};
  Candidate busy{"All processes except idle",
                 Measure::CpuSamples,
                 true,
                 share(kBusyShare),
                 order++,
                 {},
                 0,
                 {}};
  Candidate all{"All", Measure::CpuSamples, true, share(kAllShare), order++, {}, 0, {}};
  std::map<std::size_t, Candidate> perProcess;
  std::map<std::size_t, Candidate> offPerProcess;
  Candidate offAll{"Off-CPU time, all processes",
                   Measure::OffCpuNanoseconds,
                   true,
                   share(kOffAllShare),
                   0,
                   {},
                   0,
                   {}};
  std::uint64_t offAsideNs = 0;
  std::set<std::int64_t> offAside;
  std::map<std::uint32_t, Candidate> events;
  for (const auto& w : weights) {
    if (cpu && w.series == *cpu) {
      all.stacks[w.node] += w.weight;
      all.total += w.weight;
      if (w.pid != 0) {
        busy.stacks[w.node] += w.weight;
        busy.total += w.weight;
        auto& mine = perProcess[programOf(w.pid)];
        mine.stacks[w.node] += w.weight;
        mine.total += w.weight;
      }
    } else if (offCpu && w.series == *offCpu) {
      if (ofCommand(w.pid)) {
        commandOff.stacks[w.node] += w.weight;
        commandOff.total += w.weight;
      }
      // The kernel's threads wait for work all their lives, and the
      // capture's own processes are not what the user asks about.
      if (waitsAside(w.pid)) {
        offAside.insert(w.pid);
        offAsideNs += w.weight;
        continue;
      }
      offAll.stacks[w.node] += w.weight;
      offAll.total += w.weight;
      auto& mine = offPerProcess[programOf(w.pid)];
      mine.stacks[w.node] += w.weight;
      mine.total += w.weight;
    } else if (series[w.series].measure == Measure::Events) {
      auto& mine = events[w.series];
      mine.stacks[w.node] += w.weight;
      mine.total += w.weight;
    }
  }
  // The samples' order in time, for the command and the busiest programs.
  std::map<std::size_t, std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t>>
      programTimes;
  if (cpu) {
    // Only the programs that may get a profile of their own.
    std::vector<std::pair<std::uint64_t, std::size_t>> byTotal;
    for (const auto& [index, candidate] : perProcess)
      byTotal.emplace_back(candidate.total, index);
    std::sort(byTotal.rbegin(), byTotal.rend());
    std::set<std::size_t> timedPrograms;
    for (std::size_t i = 0; i < byTotal.size() && i < kMostPrograms; ++i)
      timedPrograms.insert(byTotal[i].second);
    for (const auto& t : fold.timeline()) {
      if (t.series != *cpu || t.pid == 0)
        continue;
      if (ofCommand(t.pid))
        command.timed[{t.slice, t.node}] += t.weight;
      const std::size_t program = programOf(t.pid);
      if (timedPrograms.count(program) > 0)
        programTimes[program][{t.slice, t.node}] += t.weight;
    }
    for (const auto& [key, weight] : command.timed) {
      command.stacks[key.second] += weight;
      command.total += weight;
    }
  }
  const std::string commandName =
      options.command
          ? options.command->name + (commandPids.size() > 1
                                         ? " (" + std::to_string(commandPids.size()) + " processes)"
                                         : " (pid " + std::to_string(options.command->root) + ")")
          : "";
  const std::string commandTitle = options.command && options.command->attached
                                       ? "The program and its children: "
                                       : "The command and its children: ";
  const bool commandIdle = options.command && command.total == 0;
  if (options.command && command.total > 0) {
    command.name = commandTitle + commandName + ": " +
                   weightText(Measure::CpuSamples, command.total) + ", in time order";
    candidates.push_back(std::move(command));
  }
  if (options.command) {
    if (commandOff.total > 0) {
      commandOff.name = "Off-CPU time of the command and its children: " + commandName + ": " +
                        weightText(Measure::OffCpuNanoseconds, commandOff.total);
      candidates.push_back(std::move(commandOff));
    }
  }
  busy.name += ": " + weightText(Measure::CpuSamples, busy.total);
  all.name += ": " + weightText(Measure::CpuSamples, all.total);
  candidates.push_back(std::move(busy));
  candidates.push_back(std::move(all));

  // The page's order: the command, the whole machine, busiest programs,
  // off-CPU, events.
  const int processOrder = order;
  const int offOrder = processOrder + static_cast<int>(programs.list.size()) + 1;
  const int eventOrder = offOrder + static_cast<int>(programs.list.size()) + 1;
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
    std::vector<std::size_t> out;
    for (const auto& [index, candidate] : of)
      if (candidate.total * 100 >= whole && candidate.total > 0 && index < programs.list.size())
        out.push_back(index);
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return of.at(a).total > of.at(b).total; });
    if (out.size() > kMostPrograms)
      out.resize(kMostPrograms);
    return out;
  };
  std::uint64_t busyTotal = 0;
  for (const auto& c : candidates)
    if (c.name.rfind("All processes except idle", 0) == 0)
      busyTotal = c.total;
  const std::vector<std::size_t> busiest = top(perProcess, busyTotal);
  const std::vector<std::size_t> waiting = top(offPerProcess, offTotal);
  const std::size_t skippedPrograms = programs.list.size() - busiest.size();
  auto who = [&](std::size_t index) {
    const Program& program = programs.list[index];
    return program.name + (program.pids.size() == 1
                               ? " (pid " + std::to_string(program.pids.front()) + ")"
                               : " (" + std::to_string(program.pids.size()) + " processes)");
  };
  // By rank, so that the budget keeps the busiest and the longest waiting
  // alike.
  for (std::size_t rank = 0; rank < std::max(busiest.size(), waiting.size()); ++rank) {
    if (rank < busiest.size()) {
      Candidate& candidate = perProcess[busiest[rank]];
      candidate.name = who(busiest[rank]) + ": " + weightText(Measure::CpuSamples, candidate.total);
      candidate.order = processOrder + static_cast<int>(rank);
      candidate.required = rank < kKeptPrograms;
      candidate.cap = share(kProgramShare);
      // In time order only where there is an order to see.
      auto& times = programTimes[busiest[rank]];
      if (!times.empty() && times.begin()->first.first != times.rbegin()->first.first)
        candidate.timed = std::move(times);
      candidates.push_back(std::move(candidate));
    }
    if (rank < waiting.size()) {
      Candidate& candidate = offPerProcess[waiting[rank]];
      candidate.name = "Off-CPU time of " + who(waiting[rank]) + ": " +
                       weightText(Measure::OffCpuNanoseconds, candidate.total);
      candidate.measure = Measure::OffCpuNanoseconds;
      candidate.order = offOrder + 1 + static_cast<int>(rank);
      candidate.cap = share(kProgramShare);
      candidates.push_back(std::move(candidate));
    }
  }

  // Stacks sort by their frames' names, root first: the order of a walk of
  // the tree of stacks that takes each node's children by name.
  const std::size_t nodes = fold.nodeCount();
  std::vector<std::uint32_t> rank(nodes, 0);
  std::vector<std::uint32_t> depth(nodes, 0);
  {
    std::vector<std::vector<std::uint32_t>> children(nodes);
    std::vector<std::uint32_t> roots;
    for (std::uint32_t node = 0; node < nodes; ++node) {
      const std::uint32_t parent = fold.parentOf(node);
      if (parent == StackFold::kNoParent) {
        roots.push_back(node);
      } else {
        children[parent].push_back(node);
        depth[node] = depth[parent] + 1;
      }
    }
    const auto byName = [&](std::uint32_t a, std::uint32_t b) {
      return fold.frame(fold.frameOf(a)).name < fold.frame(fold.frameOf(b)).name;
    };
    std::uint32_t next = 0;
    std::vector<std::uint32_t> todo;
    std::sort(roots.begin(), roots.end(), byName);
    todo.assign(roots.rbegin(), roots.rend());
    while (!todo.empty()) {
      const std::uint32_t node = todo.back();
      todo.pop_back();
      rank[node] = next++;
      auto& mine = children[node];
      std::sort(mine.begin(), mine.end(), byName);
      todo.insert(todo.end(), mine.rbegin(), mine.rend());
    }
  }
  const auto byRank = [&](const auto& a, const auto& b) { return rank[a.first] < rank[b.first]; };
  // A profile's rows: by stack, or in time order (`coarsen` stretches taken
  // together, each stretch's stacks by name), of the stacks `keep` holds.
  auto rowsOf = [&](const Candidate& candidate, std::uint64_t coarsen,
                    const std::set<std::uint32_t>* keep) {
    Rows rows;
    const auto kept = [&](std::uint32_t node) { return keep == nullptr || keep->count(node); };
    if (coarsen == 0) {
      rows.reserve(candidate.stacks.size());
      for (const auto& [node, weight] : candidate.stacks)
        if (kept(node))
          rows.emplace_back(node, weight);
      std::sort(rows.begin(), rows.end(), byRank);
      return rows;
    }
    Rows part;
    std::optional<std::uint64_t> at;
    const auto flush = [&] {
      std::sort(part.begin(), part.end(), byRank);
      for (const auto& row : part) {
        // The same stack on both sides of a stretch's edge (or twice in a
        // coarsened one) is one sample.
        if (!rows.empty() && rows.back().first == row.first)
          rows.back().second += row.second;
        else
          rows.push_back(row);
      }
      part.clear();
    };
    for (const auto& [key, weight] : candidate.timed) {
      if (!kept(key.second))
        continue;
      const std::uint64_t slice = key.first / coarsen;
      if (at && *at != slice)
        flush();
      at = slice;
      part.emplace_back(key.second, weight);
    }
    flush();
    return rows;
  };
  // The heaviest stacks that fit about `fraction` of what all of them took.
  auto heaviest = [&](const Candidate& candidate, double fraction) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> byWeight;
    std::size_t frames = 0;
    for (const auto& [node, weight] : candidate.stacks) {
      byWeight.emplace_back(weight, node);
      frames += depth[node] + 1;
    }
    std::sort(byWeight.rbegin(), byWeight.rend());
    std::set<std::uint32_t> keep;
    std::size_t used = 0;
    for (const auto& [weight, node] : byWeight) {
      if (!keep.empty() && static_cast<double>(used) >= fraction * static_cast<double>(frames))
        break;
      keep.insert(node);
      used += depth[node] + 1;
    }
    return keep;
  };

  FrameNumbers numbers(fold);
  struct Kept {
    int order;
    std::string name;
    std::string json;
  };
  std::vector<Kept> kept;
  std::vector<std::string> leftOut;
  std::vector<std::string> trimmed;
  std::size_t used = 0;
  for (auto& candidate : candidates) {
    const std::size_t room = options.budgetBytes > used ? options.budgetBytes - used : 0;
    const std::size_t cap =
        candidate.required ? std::max<std::size_t>(std::min(candidate.cap, room), 1) : room;
    std::uint64_t coarsen = candidate.timed.empty() ? 0 : 1;
    const std::set<std::uint32_t>* keep = nullptr;
    std::set<std::uint32_t> heavy;
    std::string json;
    std::size_t cost = 0;
    std::uint64_t keptWeight = candidate.total;
    double fraction = 1.0;
    // The cheap choices first, on an estimate of the size: coarser
    // stretches, then fewer stacks; a render then checks.
    const auto estimate = [&](const Rows& rows) {
      std::size_t bytes = 0;
      for (const auto& row : rows)
        bytes += (depth[row.first] + 1) * 5 + 12;
      return bytes;
    };
    {
      Rows rows = rowsOf(candidate, coarsen, nullptr);
      while (coarsen != 0 && coarsen < kMostCoarsening && estimate(rows) > cap) {
        coarsen *= 4;
        rows = rowsOf(candidate, coarsen, nullptr);
      }
      if (coarsen != 0 && !candidate.required && estimate(rows) > cap) {
        coarsen = 0;
        rows = rowsOf(candidate, coarsen, nullptr);
      }
      if (const std::size_t guess = estimate(rows); guess > cap) {
        fraction = 0.9 * static_cast<double>(cap) / static_cast<double>(guess);
        heavy = heaviest(candidate, fraction);
        keep = &heavy;
        keptWeight = 0;
        for (const auto node : heavy)
          keptWeight += candidate.stacks[node];
      }
    }
    for (int attempt = 0;; ++attempt) {
      json = numbers.render(candidate, rowsOf(candidate, coarsen, keep));
      cost = json.size() + numbers.pendingBytes() + 1;
      if (cost <= cap || attempt > 12)
        break;
      numbers.rollback();
      if (coarsen != 0 && coarsen < kMostCoarsening) {
        coarsen *= 4;
        continue;
      }
      if (coarsen != 0 && !candidate.required) {
        // Not worth a profile in time order: by stack, as the others.
        coarsen = 0;
        continue;
      }
      fraction *= 0.85 * static_cast<double>(cap) / static_cast<double>(cost);
      heavy = heaviest(candidate, fraction);
      keep = &heavy;
      keptWeight = 0;
      for (const auto node : heavy)
        keptWeight += candidate.stacks[node];
    }
    // A profile that keeps less than half its weight says too little.
    if (cost > cap || (!candidate.required && keptWeight * 2 < candidate.total)) {
      if (!candidate.required) {
        numbers.rollback();
        leftOut.push_back(candidate.name);
        continue;
      }
    }
    if (keep != nullptr && heavy.size() < candidate.stacks.size()) {
      const std::size_t dropped = candidate.stacks.size() - heavy.size();
      trimmed.push_back(candidate.name + ": its " + std::to_string(dropped) + " rarest stacks of " +
                        std::to_string(candidate.stacks.size()) + " (" +
                        weightText(candidate.measure, candidate.total - keptWeight) + ")");
    }
    const std::string before = candidate.name;
    if (coarsen != 0 && candidate.order != 0)
      candidate.name += ", in time order";
    if (coarsen > 1) {
      char stretch[32];
      std::snprintf(stretch, sizeof stretch, "%.2f s",
                    static_cast<double>(coarsen * fold.timeSlice()) / 1e9);
      candidate.name += " (stretches of " + std::string(stretch) + ")";
    }
    // The name is part of the JSON; the frames are numbered already.
    if (candidate.name != before)
      json = numbers.render(candidate, rowsOf(candidate, coarsen, keep));
    numbers.commit();
    used += cost;
    kept.push_back({candidate.order, candidate.name, std::move(json)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.order < b.order; });

  SpeedscopeProfile out;
  std::string profilesJson;
  for (const auto& profile : kept) {
    profilesJson += (profilesJson.empty() ? "" : ",") + profile.json;
    out.profileNames.push_back(profile.name);
  }
  const std::string groupName =
      (options.label.empty() ? "" : options.label + ": ") +
      (out.profileNames.empty() ? std::string() : out.profileNames.front());
  out.json = std::string("{\"$schema\":\"") + kSchema + "\",\"name\":" + jsonString(groupName) +
             ",\"exporter\":\"ovk-capture\",\"activeProfileIndex\":0,\"shared\":{\"frames\":" +
             numbers.framesJson() + "},\"profiles\":[" + profilesJson + "]}";

  char slice[32];
  std::snprintf(slice, sizeof slice, "%.2f s", static_cast<double>(fold.timeSlice()) / 1e9);
  if (commandIdle)
    out.notes.push_back("The report holds no CPU samples of " + commandName + ".");
  if (options.command)
    out.notes.push_back("\"" + commandTitle +
                        "\" holds every process the capture saw the command "
                        "make, and those the report's fork records name; its Time Order view "
                        "shows its samples in the order they ran, in stretches of " +
                        std::string(slice) + " or more, so its phases show left to right.");
  out.notes.push_back("The profiles of the programs ending in \"in time order\" or \"(stretches of "
                      "...)\" keep the samples' order; the others add samples up per distinct "
                      "stack, so their Time Order view shows the stacks sorted by name, not in "
                      "the order they ran.");
  if (fold.firstTime() && fold.lastTime())
    out.notes.push_back("The recording's samples span " +
                        seconds(*fold.lastTime() - *fold.firstTime()) + ".");
  if (offCpu) {
    out.notes.push_back("Off-CPU time runs from a thread's switch-out to its next switch-in; a "
                        "thread still switched out when the recording ended is not counted.");
    if (!offAside.empty())
      out.notes.push_back("Left out of the off-CPU views of all processes and of the programs: " +
                          std::to_string(offAside.size()) +
                          " kernel threads and processes of the capture (perf, the recorder, "
                          "ovk-capture), " +
                          seconds(offAsideNs) +
                          " switched out; Report.folded.txt has no "
                          "off-CPU time, perf script on the report has all of it.");
  } else {
    out.notes.push_back("The recording has no context switches, so the page has no off-CPU time.");
  }
  if (skippedPrograms > 0)
    out.notes.push_back(std::to_string(skippedPrograms) +
                        " programs with few samples have no profile of their own; they are in "
                        "\"All processes except idle\".");
  if (!trimmed.empty()) {
    std::string list;
    for (const auto& entry : trimmed)
      list += (list.empty() ? "" : "; ") + entry;
    out.notes.push_back("Trimmed to keep the page small, the rarest stacks left out of: " + list +
                        ". Report.folded.txt beside the page holds every CPU stack.");
  }
  if (!leftOut.empty()) {
    std::string list;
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
