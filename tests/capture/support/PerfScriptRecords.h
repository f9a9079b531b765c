// perf script's records as the capture's fold and profile tests write them.
//
// The text is perf 6.1's for perfScriptArguments' fields: "comm pid/tid
// time: event: trace", then one frame a line, leaf first, then an empty line.
#pragma once

#include <string>
#include <vector>

namespace ovk::test {

inline std::string record(const std::string& comm, int pid, int tid, const std::string& time,
                          const std::string& event, const std::vector<std::string>& frames,
                          const std::string& trace = "") {
  std::string text = comm + "  " + std::to_string(pid) + "/" + std::to_string(tid) + "     " +
                     time + ":    " + event + ": " + trace + "\n";
  for (const auto& frame : frames)
    text += "\t    " + frame + "\n";
  return text + "\n";
}

// Frames of a small program and the kernel, as perf script prints them.
inline const std::string kHot = "4011d6 hot_function (/opt/demo/bin/demo)";
inline const std::string kMain = "401200 main (/opt/demo/bin/demo)";
inline const std::string kWrite = "ffffffff8231a000 ksys_write ([kernel.kallsyms])";

} // namespace ovk::test
