// perf script's records as the capture's fold, page and pprof tests write
// them, a few frames of a small program and of the kernel, and the fold of a
// whole text.
//
// The text is perf 6.1's for perfScriptArguments' fields: "comm pid/tid
// time: event: trace", then one frame a line, leaf first, then an empty line.
#pragma once

#include "fold/StackFold.h"
#include "report/SpeedscopeProfile.h"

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

inline ovk::capture::StackFold foldWhole(const std::string& text) {
  ovk::capture::StackFold fold;
  fold.feed(text);
  fold.finish();
  return fold;
}

inline ovk::capture::SpeedscopeOptions pageOptions(const std::string& label, std::size_t budget) {
  ovk::capture::SpeedscopeOptions options;
  options.label = label;
  options.budgetBytes = budget;
  return options;
}

// Frames of a small program and the kernel, as perf script prints them.
inline const std::string kHot = "4011d6 hot_function (/opt/demo/bin/demo)";
inline const std::string kMain = "401200 main (/opt/demo/bin/demo)";
inline const std::string kStart =
    "2724a __libc_start_call_main (/usr/lib/x86_64-linux-gnu/libc.so.6)";
inline const std::string kWrite = "ffffffff8231a000 ksys_write ([kernel.kallsyms])";
inline const std::string kSyscall = "ffffffff823040f1 do_syscall_64 ([kernel.kallsyms])";
inline const std::string kHalt = "ffffffff823ff000 pv_native_safe_halt ([kernel.kallsyms])";
inline const std::string kIdle = "ffffffff81400000 do_idle ([kernel.kallsyms])";

} // namespace ovk::test
