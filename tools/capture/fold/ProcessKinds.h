// Which processes of a report a reader is not asking about when they look
// at waiting: the kernel's own threads, which spend their lives waiting for
// work, and the capture's own processes (perf, the recorder, ovk-capture).
#pragma once

#include "fold/StackFold.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovk::capture {

struct ProcessKinds {
  std::set<std::int64_t> kernelThreads;
  std::set<std::int64_t> capture;
};

/// A kernel thread is kthreadd (pid 2) or made by it, as the report's fork
/// records say; where they are gone, a process whose every stack is in the
/// kernel. The capture's processes are known by their names.
ProcessKinds classifyProcesses(const StackFold& fold);

/// Whether `name` is one of the capture's own programs' names.
bool isCaptureProgram(const std::string& name);

/// One program: all processes of one name (their main thread's), as the
/// summary ranks them and the page gives them a profile each.
struct Program {
  std::string name;
  /// Its processes, busiest first.
  std::vector<std::int64_t> pids;
  std::uint64_t cpuSamples = 0;
};

struct Programs {
  /// Busiest first (equal counts by name); the idle task is none of them.
  std::vector<Program> list;
  /// pid -> index into `list`.
  std::unordered_map<std::int64_t, std::size_t> of;
};

/// The name perf gives processes it could not name (":PID"), taken together.
inline constexpr const char* kUnnamedProcesses = "processes perf could not name (:PID)";

/// The report's processes grouped into programs by name.
Programs groupPrograms(const StackFold& fold);

} // namespace ovk::capture
