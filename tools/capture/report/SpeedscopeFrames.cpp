/*
 * Renders profiles as JSON while giving each distinct frame one number shared by all profiles. A
 * render looks its frames up, and new ones wait in a pending list whose JSON size is summed, so a
 * caller can weigh the profile before accepting it. Committing makes those numbers permanent;
 * rolling back frees them for the next attempt.
 */
#include "report/SpeedscopeFrames.h"

#include <cstdio>

namespace ovk::capture::speedscope {

std::string FrameNumbers::render(const Candidate& candidate, const Rows& rows) {
  std::string samples = "[";
  std::string weights = "[";
  char digits[24];
  for (const auto& [node, weight] : rows) {
    path_.clear();
    // The walk goes from leaf to root, so the loop below reads the path backwards to write the
    // root first.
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

// Appending in pending order puts each frame at the index number() gave it, which is how the
// profiles refer to it in framesJson().
void FrameNumbers::commit() {
  for (const auto frame : pending_)
    order_.push_back(frame);
  pending_.clear();
  pendingBytes_ = 0;
}

void FrameNumbers::rollback() {
  for (const auto frame : pending_)
    numbers_.erase(frame);
  pending_.clear();
  pendingBytes_ = 0;
}

std::string FrameNumbers::framesJson() const {
  std::string out = "[";
  for (std::size_t i = 0; i < order_.size(); ++i)
    out += (i > 0 ? "," : "") + frameJson(order_[i]);
  return out + "]";
}

std::uint32_t FrameNumbers::number(std::uint32_t frame) {
  const auto found = numbers_.find(frame);
  if (found != numbers_.end())
    return found->second;
  // With 10 committed and 2 pending frames the next number is 12. Rollback drops the whole pending
  // tail, so numbers stay without gaps.
  const auto id = static_cast<std::uint32_t>(order_.size() + pending_.size());
  numbers_.emplace(frame, id);
  pending_.push_back(frame);
  // The extra byte is for the comma between frames.
  pendingBytes_ += frameJson(frame).size() + 1;
  return id;
}

std::string FrameNumbers::frameJson(std::uint32_t frame) const {
  const FoldFrame& f = fold_.frame(frame);
  std::string out = "{\"name\":" + jsonString(f.name);
  if (!f.file.empty())
    out += ",\"file\":" + jsonString(f.file);
  return out + "}";
}

} // namespace ovk::capture::speedscope
