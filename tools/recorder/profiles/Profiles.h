// Recording profiles and the perf events each one maps to, as pure functions.
//
// A profile is what a caller names after -start ("CPU", "GPU", "DiskIO",
// "OffCPU"). What
// it records depends on the machine: hardware cycles where the CPU offers a
// counter, the software cpu-clock elsewhere; only the tracepoints the running
// kernel has. The machine's answers come in as MachineFacts (MachineProbe.h),
// so that the mapping itself stays a pure, tested function.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovk::recorder {

enum class Profile { Cpu, Gpu, DiskIo, OffCpu };

/// The profile's canonical name ("CPU", "GPU", "DiskIO", "OffCPU").
std::string_view profileName(Profile profile);
/// The profile named `name`, compared without regard to ASCII case.
std::optional<Profile> profileFromName(std::string_view name);
/// "CPU, GPU, DiskIO, OffCPU": for error messages and -help.
std::string knownProfileNames();

/// CPU samples per second (per CPU). Not 1000, so that the samples do not run
/// in lockstep with the kernel's and applications' millisecond timers.
inline constexpr int kCpuSampleRate = 999;

/// What the machine offers, as far as the profiles care.
struct MachineFacts {
  /// A hardware cycle counter can be opened for sampling.
  bool hardwareCycles = false;
  /// Whether the kernel's tracepoints could be listed at all (tracefs).
  bool tracepointsListed = false;
  /// Why they could not be listed, when they could not.
  std::string tracepointProblem;
  /// Tracepoint names per subsystem ("block" -> {"block_rq_issue", ...}), for
  /// the subsystems of tracepointSystems().
  std::map<std::string, std::set<std::string>> tracepoints;
};

/// The tracepoint subsystems that `profiles` may use; the probe lists only
/// these.
std::vector<std::string> tracepointSystems(const std::vector<Profile>& profiles);

/// The perf events for a set of profiles, and what to tell the caller.
struct EventPlan {
  /// Each one a value for perf record's -e, in order.
  std::vector<std::string> events;
  /// One line per profile: what it records here.
  std::vector<std::string> descriptions;
  /// Side notes: what a profile could not record on this machine, and why.
  std::vector<std::string> notes;
  /// perf record's --call-graph value (CallGraph.h).
  std::string callGraph = "fp";
};

/// Maps the profiles (each counted once, in the order given) to events. A plan
/// is never empty: when nothing can be sampled it holds perf's "dummy" event,
/// which records only which processes ran and what they mapped.
EventPlan planEvents(const std::vector<Profile>& profiles, const MachineFacts& facts);

} // namespace ovk::recorder
