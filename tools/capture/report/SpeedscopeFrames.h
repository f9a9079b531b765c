// The page's frames, numbered as speedscope's file shares them among its
// profiles: in order of first use by a kept profile. A step of
// buildSpeedscopeProfile (SpeedscopeProfile.h), on its caller's thread.
#pragma once

#include "fold/StackFold.h"
#include "report/SpeedscopeCandidates.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ovk::capture::speedscope {

/// A profile's samples: each a stack (its node) and its weight.
using Rows = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

class FrameNumbers {
public:
  explicit FrameNumbers(const StackFold& fold) : fold_(fold) {}

  /// The profile's JSON, its samples and weights as `rows` gives them; the
  /// frames it adds are pending until commit() or rollback().
  std::string render(const Candidate& candidate, const Rows& rows);
  /// What the pending frames add to the shared frames' JSON.
  std::size_t pendingBytes() const { return pendingBytes_; }
  void commit();
  void rollback();
  /// The shared frames' JSON array, of the committed frames.
  std::string framesJson() const;

private:
  std::uint32_t number(std::uint32_t frame);
  std::string frameJson(std::uint32_t frame) const;

  const StackFold& fold_;
  std::vector<std::uint32_t> path_;
  std::unordered_map<std::uint32_t, std::uint32_t> numbers_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> pending_;
  std::size_t pendingBytes_ = 0;
};

} // namespace ovk::capture::speedscope
