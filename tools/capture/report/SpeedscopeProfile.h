// The folded stacks as the flame-graph page's profile: speedscope's own JSON
// file format, one "sampled" profile per view, each sample one distinct stack
// weighted by its count (or its time off the CPU), within a size budget.
#pragma once

#include "fold/CommandTree.h"
#include "fold/StackFold.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ovk::capture {

struct SpeedscopeOptions {
  /// Names the capture in the page's title, before the first profile's name.
  std::string label;
  /// The JSON's size. The command's profiles, the two whole-machine CPU
  /// profiles and the busiest programs' are kept whatever it says, with their
  /// rarest stacks left out (and said so) where they would not fit; the
  /// rest is kept while there is room. With the viewer the page stays under
  /// 5 MB.
  std::size_t budgetBytes = 4200 * 1000;
  /// The recorded command: its profiles come first, in time order.
  std::optional<CommandRecord> command;
};

struct SpeedscopeProfile {
  std::string json;
  /// The profiles' names, in the page's order.
  std::vector<std::string> profileNames;
  /// What a reader of the page should know: what was left out and why, what
  /// the views can and cannot show.
  std::vector<std::string> notes;
};

/// Builds the profiles: with a command, "The command and its children" (its
/// CPU samples in time order) and its time switched out; then "All
/// processes except idle", "All", then the busiest programs' CPU samples (in
/// time order where the budget allows), then, where the recording has
/// context switches, the time spent switched out (all processes but the
/// kernel's threads and the capture's own, then per program), then any
/// other event's counts. The samples of the other profiles are ordered by
/// stack, so their time-order view reads like a classic flame graph.
SpeedscopeProfile buildSpeedscopeProfile(const StackFold& fold, const SpeedscopeOptions& options);

/// `text` as a JSON string literal. '<' is escaped too, so the text can sit
/// inside an HTML script element.
std::string jsonString(const std::string& text);

} // namespace ovk::capture
