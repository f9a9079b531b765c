// The page's size budget: each candidate profile rendered, cut down where it
// would not fit (coarser stretches of time, then fewer stacks) or left out.
// A step of buildSpeedscopeProfile (SpeedscopeProfile.h), on its caller's
// thread; it blocks on nothing.
#pragma once

#include "fold/StackFold.h"
#include "report/SpeedscopeCandidates.h"
#include "report/SpeedscopeFrames.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovk::capture::speedscope {

/// Stacks sort by their frames' names, root first: the order of a walk of
/// the tree of stacks that takes each node's children by name.
struct StackOrder {
  /// Each node's place in that walk.
  std::vector<std::uint32_t> rank;
  /// Each node's frames above its root's.
  std::vector<std::uint32_t> depth;
};

StackOrder orderStacks(const StackFold& fold);

struct KeptProfile {
  /// The page's order.
  int order = 0;
  std::string name;
  std::string json;
};

struct BudgetOutcome {
  /// In the order the budget took them.
  std::vector<KeptProfile> kept;
  /// The names of the profiles the budget had no room for.
  std::vector<std::string> leftOut;
  /// "NAME: its 12 rarest stacks of 40 (15 samples)", for each profile that
  /// lost stacks to fit.
  std::vector<std::string> trimmed;
};

/// Takes the candidates in their order, while there is room of
/// `budgetBytes`: a required one always, within its cap; another while it
/// fits and keeps at least half its weight. Numbers the kept profiles'
/// frames in `numbers`.
BudgetOutcome fitToBudget(const StackFold& fold, const StackOrder& stacks,
                          std::vector<Candidate>& candidates, std::size_t budgetBytes,
                          FrameNumbers& numbers);

} // namespace ovk::capture::speedscope
