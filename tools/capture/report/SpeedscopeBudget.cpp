#include "report/SpeedscopeBudget.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace ovk::capture::speedscope {
namespace {

// A time-ordered profile is coarsened to fit, up to this many stretches
// taken together, before its rarest stacks go.
constexpr std::uint64_t kMostCoarsening = 64;

// A profile's rows: by stack, or in time order (`coarsen` stretches taken
// together, each stretch's stacks by name), of the stacks `keep` holds.
Rows rowsOf(const Candidate& candidate, const StackOrder& stacks, std::uint64_t coarsen,
            const std::set<std::uint32_t>* keep) {
  const auto byRank = [&](const auto& a, const auto& b) {
    return stacks.rank[a.first] < stacks.rank[b.first];
  };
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
}

// The heaviest stacks that fit about `fraction` of what all of them took.
std::set<std::uint32_t> heaviestStacks(const Candidate& candidate, const StackOrder& stacks,
                                       double fraction) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byWeight;
  std::size_t frames = 0;
  for (const auto& [node, weight] : candidate.stacks) {
    byWeight.emplace_back(weight, node);
    frames += stacks.depth[node] + 1;
  }
  std::sort(byWeight.rbegin(), byWeight.rend());
  std::set<std::uint32_t> keep;
  std::size_t used = 0;
  for (const auto& [weight, node] : byWeight) {
    if (!keep.empty() && static_cast<double>(used) >= fraction * static_cast<double>(frames))
      break;
    keep.insert(node);
    used += stacks.depth[node] + 1;
  }
  return keep;
}

// About what the rows take in the JSON, without rendering them.
std::size_t estimatedBytes(const Rows& rows, const StackOrder& stacks) {
  std::size_t bytes = 0;
  for (const auto& row : rows)
    bytes += (stacks.depth[row.first] + 1) * 5 + 12;
  return bytes;
}

// How a profile is cut down to fit.
struct Shape {
  /// The stretches of time taken together; 0 for a profile by stack.
  std::uint64_t coarsen = 0;
  /// Whether only the heaviest stacks stay, and which.
  bool trimmed = false;
  std::set<std::uint32_t> heavy;
  double fraction = 1.0;
  std::uint64_t keptWeight = 0;

  const std::set<std::uint32_t>* keep() const { return trimmed ? &heavy : nullptr; }
};

void trimTo(Shape& shape, const Candidate& candidate, const StackOrder& stacks, double fraction) {
  shape.fraction = fraction;
  shape.heavy = heaviestStacks(candidate, stacks, fraction);
  shape.trimmed = true;
  shape.keptWeight = 0;
  for (const auto node : shape.heavy)
    shape.keptWeight += candidate.stacks.at(node);
}

// The cheap choices first, on an estimate of the size: coarser stretches,
// then fewer stacks; a render then checks.
Shape guessShape(const Candidate& candidate, const StackOrder& stacks, std::size_t cap) {
  Shape shape;
  shape.coarsen = candidate.timed.empty() ? 0 : 1;
  shape.keptWeight = candidate.total;
  Rows rows = rowsOf(candidate, stacks, shape.coarsen, nullptr);
  while (shape.coarsen != 0 && shape.coarsen < kMostCoarsening &&
         estimatedBytes(rows, stacks) > cap) {
    shape.coarsen *= 4;
    rows = rowsOf(candidate, stacks, shape.coarsen, nullptr);
  }
  if (shape.coarsen != 0 && !candidate.required && estimatedBytes(rows, stacks) > cap) {
    shape.coarsen = 0;
    rows = rowsOf(candidate, stacks, shape.coarsen, nullptr);
  }
  if (const std::size_t guess = estimatedBytes(rows, stacks); guess > cap)
    trimTo(shape, candidate, stacks, 0.9 * static_cast<double>(cap) / static_cast<double>(guess));
  return shape;
}

// Renders the profile, cutting it down further until it fits `cap` (or a
// dozen tries are spent); its frames are left pending. `cost` is what it
// takes of the budget, its frames' share included.
std::string renderWithin(FrameNumbers& numbers, const Candidate& candidate,
                         const StackOrder& stacks, std::size_t cap, Shape& shape,
                         std::size_t& cost) {
  for (int attempt = 0;; ++attempt) {
    std::string json =
        numbers.render(candidate, rowsOf(candidate, stacks, shape.coarsen, shape.keep()));
    cost = json.size() + numbers.pendingBytes() + 1;
    if (cost <= cap || attempt > 12)
      return json;
    numbers.rollback();
    if (shape.coarsen != 0 && shape.coarsen < kMostCoarsening) {
      shape.coarsen *= 4;
      continue;
    }
    if (shape.coarsen != 0 && !candidate.required) {
      // Not worth a profile in time order: by stack, as the others.
      shape.coarsen = 0;
      continue;
    }
    trimTo(shape, candidate, stacks,
           shape.fraction * 0.85 * static_cast<double>(cap) / static_cast<double>(cost));
  }
}

// The name says what order the samples keep.
std::string nameInOrder(const Candidate& candidate, std::uint64_t coarsen,
                        std::uint64_t timeSlice) {
  std::string name = candidate.name;
  if (coarsen != 0 && candidate.order != 0)
    name += ", in time order";
  if (coarsen > 1) {
    char stretch[32];
    std::snprintf(stretch, sizeof stretch, "%.2f s",
                  static_cast<double>(coarsen * timeSlice) / 1e9);
    name += " (stretches of " + std::string(stretch) + ")";
  }
  return name;
}

} // namespace

StackOrder orderStacks(const StackFold& fold) {
  const std::size_t nodes = fold.nodeCount();
  StackOrder order;
  order.rank.assign(nodes, 0);
  order.depth.assign(nodes, 0);
  std::vector<std::vector<std::uint32_t>> children(nodes);
  std::vector<std::uint32_t> roots;
  for (std::uint32_t node = 0; node < nodes; ++node) {
    const std::uint32_t parent = fold.parentOf(node);
    if (parent == StackFold::kNoParent) {
      roots.push_back(node);
    } else {
      children[parent].push_back(node);
      order.depth[node] = order.depth[parent] + 1;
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
    order.rank[node] = next++;
    auto& mine = children[node];
    std::sort(mine.begin(), mine.end(), byName);
    todo.insert(todo.end(), mine.rbegin(), mine.rend());
  }
  return order;
}

BudgetOutcome fitToBudget(const StackFold& fold, const StackOrder& stacks,
                          std::vector<Candidate>& candidates, std::size_t budgetBytes,
                          FrameNumbers& numbers) {
  BudgetOutcome out;
  std::size_t used = 0;
  for (auto& candidate : candidates) {
    const std::size_t room = budgetBytes > used ? budgetBytes - used : 0;
    const std::size_t cap =
        candidate.required ? std::max<std::size_t>(std::min(candidate.cap, room), 1) : room;
    Shape shape = guessShape(candidate, stacks, cap);
    std::size_t cost = 0;
    std::string json = renderWithin(numbers, candidate, stacks, cap, shape, cost);
    // A profile that keeps less than half its weight says too little.
    if (!candidate.required && (cost > cap || shape.keptWeight * 2 < candidate.total)) {
      numbers.rollback();
      out.leftOut.push_back(candidate.name);
      continue;
    }
    if (shape.trimmed && shape.heavy.size() < candidate.stacks.size()) {
      const std::size_t dropped = candidate.stacks.size() - shape.heavy.size();
      out.trimmed.push_back(candidate.name + ": its " + std::to_string(dropped) +
                            " rarest stacks of " + std::to_string(candidate.stacks.size()) + " (" +
                            weightText(candidate.measure, candidate.total - shape.keptWeight) +
                            ")");
    }
    std::string name = nameInOrder(candidate, shape.coarsen, fold.timeSlice());
    // The name is part of the JSON; the frames are numbered already.
    if (name != candidate.name) {
      candidate.name = std::move(name);
      json = numbers.render(candidate, rowsOf(candidate, stacks, shape.coarsen, shape.keep()));
    }
    numbers.commit();
    used += cost;
    out.kept.push_back({candidate.order, candidate.name, std::move(json)});
  }
  return out;
}

} // namespace ovk::capture::speedscope
