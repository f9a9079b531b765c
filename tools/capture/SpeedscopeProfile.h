// The folded stacks as the flame-graph page's profile: speedscope's own JSON
// file format, one "sampled" profile per view, each sample one distinct stack
// weighted by its count (or its time off the CPU), within a size budget.
#pragma once

#include "StackFold.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ovk::capture {

struct SpeedscopeOptions {
  /// Names the capture in the page's title, before the first profile's name.
  std::string label;
  /// The JSON's size that decides how many per-process profiles are kept;
  /// the two whole-machine CPU profiles are kept whatever their size.
  std::size_t budgetBytes = 1400 * 1024;
};

struct SpeedscopeProfile {
  std::string json;
  /// The profiles' names, in the page's order.
  std::vector<std::string> profileNames;
  /// What a reader of the page should know: what was left out and why, what
  /// the views can and cannot show.
  std::vector<std::string> notes;
};

/// Builds the profiles: "All processes except idle", "All", then the
/// busiest processes' CPU samples, then, where the recording has context
/// switches, the time spent switched out (all processes, then per process),
/// then any other event's counts. The samples of a profile are ordered by
/// stack, so its time-order view reads like a classic flame graph.
SpeedscopeProfile buildSpeedscopeProfile(const StackFold& fold, const SpeedscopeOptions& options);

/// `text` as a JSON string literal. '<' is escaped too, so the text can sit
/// inside an HTML script element.
std::string jsonString(const std::string& text);

} // namespace ovk::capture
