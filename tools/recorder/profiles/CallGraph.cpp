/*
 * Converts between the call-graph option's text and its value, and estimates the data rate a mode
 * causes. Parsing is strict, so a size that is accepted comes back from callGraphText() unchanged,
 * while a bare "dwarf" comes back with its default size written out.
 */
#include "profiles/CallGraph.h"

#include "profiles/RecordingMode.h"

#include <charconv>

namespace ovk::recorder {

std::optional<CallGraph> parseCallGraph(std::string_view text) {
  if (text == "fp")
    return CallGraph{CallGraphKind::FramePointer, 0};
  if (text == "lbr")
    return CallGraph{CallGraphKind::Lbr, 0};
  if (text == "dwarf")
    return CallGraph{CallGraphKind::Dwarf, kDefaultDwarfStackBytes};
  constexpr std::string_view prefix = "dwarf,";
  if (text.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  const std::string_view digits = text.substr(prefix.size());
  std::uint32_t bytes = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  // The whole rest must be one number without leading zeros: "dwarf,4096k" and "dwarf,08" fail,
  // and so does "dwarf,4100", which leaves 4 when divided by 8.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits[0] == '0' || bytes < kMinDwarfStackBytes || bytes > kMaxDwarfStackBytes ||
      bytes % 8 != 0)
    return std::nullopt;
  return CallGraph{CallGraphKind::Dwarf, bytes};
}

std::string callGraphText(const CallGraph& callGraph) {
  switch (callGraph.kind) {
  case CallGraphKind::Dwarf:
    return "dwarf," + std::to_string(callGraph.stackBytes);
  case CallGraphKind::Lbr:
    return "lbr";
  case CallGraphKind::FramePointer:
    break;
  }
  return "fp";
}

std::uint64_t expectedBytesPerCpuSecond(const CallGraph& callGraph, unsigned sampleRate) {
  // A frame-pointer sample is its fixed fields and a chain of return
  // addresses; a DWARF sample adds the registers and its stack copy.
  if (callGraph.kind != CallGraphKind::Dwarf)
    return kExpectedBytesPerCpuSecond;
  constexpr std::uint64_t kRegistersAndSizes = 17 * 8 + 16;
  // Widened to 64 bits before multiplying. At 1000 samples a second and 4096 stack bytes, this
  // adds 1000 * (4096 + 152) = 4,248,000 bytes.
  return kExpectedBytesPerCpuSecond +
         static_cast<std::uint64_t>(sampleRate) * (callGraph.stackBytes + kRegistersAndSizes);
}

} // namespace ovk::recorder
