/*
 * Copies the tables StackFold has filled into flat lists, or writes them as folded text. weights_
 * keeps a row for each thread, so the figures for a process and the folded file are sums over its
 * rows, while the timeline and the period sums are read as they stand. Nothing here changes the
 * fold, and the lists are copies that later records do not touch.
 */
#include "fold/StackFold.h"

#include <algorithm>

namespace ovk::capture {
namespace {

std::string foldedName(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), ';', ':');
  return out;
}

} // namespace

std::vector<std::uint32_t> StackFold::path(std::uint32_t node) const {
  std::vector<std::uint32_t> frames;
  // Parent links lead from the innermost frame outwards, so the frames are collected backwards and
  // then reversed. `node` indexes nodes_ unchecked and must be one of this fold's; kNoParent gives
  // an empty path.
  for (std::uint32_t at = node; at != kNoParent; at = nodes_[at].parent)
    frames.push_back(nodes_[at].frame);
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::vector<StackWeight> StackFold::weights() const {
  // The process's threads added up.
  std::unordered_map<WeightKey, std::uint64_t, WeightHash> byProcess;
  // The new key leaves out tid, which falls to its default 0, so weights 3 and 4 for tids 11 and
  // 12 of pid 10 at one node come out as one entry of 7.
  for (const auto& [key, weight] : weights_)
    byProcess[{key.series, key.node, key.pid, 0}] += weight;
  std::vector<StackWeight> out;
  out.reserve(byProcess.size());
  for (const auto& [key, weight] : byProcess)
    out.push_back({key.series, key.pid, key.node, weight});
  return out;
}

std::vector<ThreadStackWeight> StackFold::threadWeights() const {
  std::vector<ThreadStackWeight> out;
  out.reserve(weights_.size());
  for (const auto& [key, weight] : weights_)
    out.push_back({key.series, key.pid, key.tid, key.node, weight});
  return out;
}

std::vector<TimedWeight> StackFold::timeline() const {
  std::vector<TimedWeight> out;
  out.reserve(timeline_.size());
  for (const auto& [key, weight] : timeline_)
    out.push_back({key.series, key.slice, key.pid, key.node, weight});
  return out;
}

std::uint64_t StackFold::periodSum(std::uint32_t series, std::int64_t pid) const {
  const auto found = periods_.find({series, 0, pid, 0});
  return found == periods_.end() ? 0 : found->second;
}

std::vector<ThreadTotal> StackFold::threads() const {
  std::vector<ThreadTotal> out;
  for (const auto& entry : threads_)
    out.push_back(entry.second);
  std::sort(out.begin(), out.end(), [](const ThreadTotal& a, const ThreadTotal& b) {
    // The id settles equal counts, since the map's own order is arbitrary.
    return a.cpuSamples != b.cpuSamples ? a.cpuSamples > b.cpuSamples : a.tid < b.tid;
  });
  return out;
}

std::vector<ProcessTotal> StackFold::processes() const {
  std::vector<ProcessTotal> out;
  for (const auto& entry : processes_)
    out.push_back(entry.second.total);
  std::sort(out.begin(), out.end(), [](const ProcessTotal& a, const ProcessTotal& b) {
    return a.cpuSamples != b.cpuSamples ? a.cpuSamples > b.cpuSamples : a.pid < b.pid;
  });
  return out;
}

std::size_t StackFold::writeFolded(std::ostream& out) const {
  // Keyed by node alone, so processes and threads that share a stack add up. Series measured in
  // nanoseconds or events are left out, as their weights are not sample counts.
  std::unordered_map<std::uint32_t, std::uint64_t> byStack;
  for (const auto& [key, weight] : weights_)
    if (series_[key.series].measure == Measure::CpuSamples)
      byStack[key.node] += weight;
  std::vector<std::pair<std::string, std::uint64_t>> lines;
  lines.reserve(byStack.size());
  for (const auto& [node, weight] : byStack) {
    std::string text;
    for (const auto frame : path(node))
      text += (text.empty() ? "" : ";") + foldedName(frames_[frame].name);
    lines.emplace_back(std::move(text), weight);
  }
  // Pairs compare by text and then by weight, which keeps the output independent of the hash
  // order.
  std::sort(lines.begin(), lines.end());
  for (const auto& [text, weight] : lines)
    out << text << ' ' << weight << '\n';
  return lines.size();
}

} // namespace ovk::capture
