// How perf follows a sample's call stack: frame pointers (the default),
// a copy of the stack unwound later with the objects' DWARF call-frame
// information, or the CPU's last branch records.
//
// Code built without frame pointers (Debian's C library and compilers)
// breaks a frame-pointer chain where it runs; DWARF follows through it at a
// price: every sample carries a copy of the top of its stack, so the rings
// fill many times faster. Pure values and rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovk::recorder {

enum class CallGraphKind { FramePointer, Dwarf, Lbr };

struct CallGraph {
  CallGraphKind kind = CallGraphKind::FramePointer;
  /// DWARF: the bytes of stack each sample copies (a multiple of 8).
  std::uint32_t stackBytes = 0;
};

/// DWARF's stack copy when none is given: deep enough to reach from the C
/// library's sort to its caller (2 KiB is not), half of perf's own default,
/// so that the rings keep about twice as long.
inline constexpr std::uint32_t kDefaultDwarfStackBytes = 4096;
/// perf's bounds.
inline constexpr std::uint32_t kMinDwarfStackBytes = 8;
inline constexpr std::uint32_t kMaxDwarfStackBytes = 65528;

/// "fp", "dwarf", "dwarf,SIZE" (bytes, a multiple of 8 within perf's
/// bounds) or "lbr"; nothing for anything else.
std::optional<CallGraph> parseCallGraph(std::string_view text);

/// The value for perf record's --call-graph, which parseCallGraph reads
/// back: "fp", "dwarf,2048", "lbr".
std::string callGraphText(const CallGraph& callGraph);

/// What one CPU's samples write a second at `sampleRate`, the CPU busy,
/// with a typical stack: the basis of the span told where a recording's own
/// rate could not be read from its rings.
std::uint64_t expectedBytesPerCpuSecond(const CallGraph& callGraph, unsigned sampleRate);

} // namespace ovk::recorder
