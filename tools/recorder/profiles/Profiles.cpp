#include "profiles/Profiles.h"

#include <algorithm>
#include <array>

namespace ovk::recorder {

namespace {

struct ProfileEntry {
  Profile profile;
  std::string_view name;
};

constexpr std::array<ProfileEntry, 4> kProfiles{{
    {Profile::Cpu, "CPU"},
    {Profile::Gpu, "GPU"},
    {Profile::DiskIo, "DiskIO"},
    {Profile::OffCpu, "OffCPU"},
}};

// One line of a profile's tracepoint selection: every event of `system` whose
// name is `pattern`, or starts with it when the pattern ends in '*'.
struct TracepointRule {
  std::string_view system;
  std::string_view pattern;
};

// The GPU's own tracepoints: the DRM core (vblanks), the shared GPU job
// scheduler, and the request and submission events of the two drivers that do
// not go through it. Register-access events (i915_reg_rw, amdgpu_device_rreg)
// fire on every MMIO access and would drown the trace, so no driver is taken
// whole.
constexpr std::array<TracepointRule, 5> kGpuRules{{
    {"drm", "*"},
    {"gpu_scheduler", "*"},
    {"i915", "i915_request_*"},
    {"amdgpu", "amdgpu_cs_ioctl"},
    {"amdgpu", "amdgpu_sched_run_job"},
}};
// Fences say when submitted GPU work completes, but the fence core is built
// into kernels without any GPU: only worth taking beside a GPU's own events.
constexpr TracepointRule kGpuFenceRule{"dma_fence", "*"};

constexpr std::array<TracepointRule, 2> kDiskRules{{
    {"block", "block_rq_issue"},
    {"block", "block_rq_complete"},
}};

// Where threads wait: every context switch, with the call stack of the
// thread that leaves the CPU (a blocked thread's stack is where it waits),
// and every wake-up, which names the thread woken and, as the sample's own
// thread, the one that woke it. A profile of its own rather than part of
// CPU: its data grows with the machine's context switches, to ten times the
// CPU profile's for a pipe ping-pong (memory mode's rings then hold seconds,
// not minutes) and more on a machine busy with builds, and it slows a thread
// that switches at every step by about 40%. The waker's stack is left out,
// which halves the wake-ups' share.
constexpr TracepointRule kSwitchRule{"sched", "sched_switch"};
constexpr TracepointRule kWakingRule{"sched", "sched_waking"};
// Kernels before 4.13 have only the later half of a wake-up.
constexpr TracepointRule kWakeupRule{"sched", "sched_wakeup"};
constexpr std::string_view kNoStack = "/call-graph=no/";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool matches(std::string_view pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.compare(0, pattern.size() - 1, pattern.substr(0, pattern.size() - 1)) == 0;
  return name == pattern;
}

// Appends "system:name" for each tracepoint the rule selects; the sets keep
// the names sorted, so a plan is the same on every run.
void select(const TracepointRule& rule, const MachineFacts& facts, std::vector<std::string>& out) {
  const auto system = facts.tracepoints.find(std::string(rule.system));
  if (system == facts.tracepoints.end())
    return;
  for (const auto& name : system->second) {
    if (!matches(rule.pattern, name))
      continue;
    std::string event = std::string(rule.system) + ":" + name;
    if (std::find(out.begin(), out.end(), event) == out.end())
      out.push_back(std::move(event));
  }
}

std::string systemsOf(const std::vector<std::string>& events) {
  std::vector<std::string> systems;
  for (const auto& event : events) {
    std::string system = event.substr(0, event.find(':'));
    if (std::find(systems.begin(), systems.end(), system) == systems.end())
      systems.push_back(std::move(system));
  }
  std::string text;
  for (const auto& system : systems)
    text += (text.empty() ? "" : ", ") + system;
  return text;
}

void planCpu(const MachineFacts& facts, EventPlan& plan) {
  const std::string rate = std::to_string(kCpuSampleRate);
  if (facts.hardwareCycles) {
    plan.events.push_back("cycles/freq=" + rate + "/");
    plan.descriptions.push_back("CPU: the hardware cycle counter, sampled " + rate +
                                " times a second on every CPU, with call stacks");
    return;
  }
  plan.events.push_back("cpu-clock/freq=" + rate + "/");
  plan.descriptions.push_back("CPU: the software cpu-clock event, sampled " + rate +
                              " times a second on every CPU, with call stacks");
  plan.notes.push_back("CPU: this machine has no hardware cycle counter; the CPU profile samples "
                       "the kernel's software cpu-clock event instead");
}

void planTracepoints(std::string_view profile, std::string_view what,
                     const std::vector<TracepointRule>& rules, const TracepointRule* companion,
                     const MachineFacts& facts, EventPlan& plan) {
  const std::string name(profile);
  if (!facts.tracepointsListed) {
    plan.descriptions.push_back(name + ": nothing (the kernel's tracepoints cannot be listed)");
    plan.notes.push_back(name + ": the kernel's tracepoints cannot be listed (" +
                         facts.tracepointProblem + "); the " + name + " profile records nothing");
    return;
  }
  std::vector<std::string> events;
  for (const auto& rule : rules)
    select(rule, facts, events);
  if (events.empty()) {
    std::string systems;
    for (const auto& rule : rules)
      if (systems.find(rule.system) == std::string::npos)
        systems += (systems.empty() ? "" : ", ") + std::string(rule.system);
    plan.descriptions.push_back(name + ": nothing (no " + std::string(what) +
                                " tracepoints on this machine)");
    plan.notes.push_back(name + ": this machine's kernel has no " + std::string(what) +
                         " tracepoints (none in " + systems + "); the " + name +
                         " profile records nothing");
    return;
  }
  if (companion != nullptr)
    select(*companion, facts, events);
  plan.descriptions.push_back(name + ": " + std::to_string(events.size()) + " " +
                              std::string(what) + " tracepoints (" + systemsOf(events) +
                              "), with call stacks");
  for (auto& event : events)
    if (std::find(plan.events.begin(), plan.events.end(), event) == plan.events.end())
      plan.events.push_back(std::move(event));
}

bool has(const MachineFacts& facts, const TracepointRule& rule) {
  const auto system = facts.tracepoints.find(std::string(rule.system));
  return system != facts.tracepoints.end() && system->second.count(std::string(rule.pattern)) != 0;
}

std::string eventOf(const TracepointRule& rule) {
  return std::string(rule.system) + ":" + std::string(rule.pattern);
}

void planOffCpu(const MachineFacts& facts, EventPlan& plan) {
  if (!facts.tracepointsListed || !has(facts, kSwitchRule)) {
    const std::string why =
        !facts.tracepointsListed
            ? "the kernel's tracepoints cannot be listed (" + facts.tracepointProblem + ")"
            : "this machine's kernel has no sched:sched_switch tracepoint";
    plan.descriptions.push_back("OffCPU: nothing (" + why + ")");
    plan.notes.push_back("OffCPU: " + why + "; the OffCPU profile records nothing");
    return;
  }
  plan.events.push_back(eventOf(kSwitchRule));
  const TracepointRule* wake = has(facts, kWakingRule)   ? &kWakingRule
                               : has(facts, kWakeupRule) ? &kWakeupRule
                                                         : nullptr;
  std::string description = "OffCPU: every context switch (" + eventOf(kSwitchRule) +
                            ") with the call stack of the thread that leaves the CPU, so a "
                            "blocked thread shows where it waits";
  if (wake != nullptr) {
    plan.events.push_back(eventOf(*wake) + std::string(kNoStack));
    description += "; every wake-up (" + eventOf(*wake) +
                   ", without a stack) names the thread woken and the one that woke it";
  } else {
    plan.notes.push_back("OffCPU: this machine's kernel has no wake-up tracepoint; who woke whom "
                         "is not recorded");
  }
  plan.descriptions.push_back(std::move(description));
}

} // namespace

std::string_view profileName(Profile profile) {
  for (const auto& entry : kProfiles)
    if (entry.profile == profile)
      return entry.name;
  return "?";
}

std::optional<Profile> profileFromName(std::string_view name) {
  for (const auto& entry : kProfiles)
    if (equalsIgnoringCase(entry.name, name))
      return entry.profile;
  return std::nullopt;
}

std::string knownProfileNames() {
  std::string text;
  for (const auto& entry : kProfiles)
    text += (text.empty() ? "" : ", ") + std::string(entry.name);
  return text;
}

std::vector<std::string> tracepointSystems(const std::vector<Profile>& profiles) {
  std::vector<std::string> systems;
  auto add = [&](std::string_view system) {
    if (std::find(systems.begin(), systems.end(), system) == systems.end())
      systems.emplace_back(system);
  };
  for (const auto profile : profiles) {
    if (profile == Profile::Gpu) {
      for (const auto& rule : kGpuRules)
        add(rule.system);
      add(kGpuFenceRule.system);
    } else if (profile == Profile::DiskIo) {
      for (const auto& rule : kDiskRules)
        add(rule.system);
    } else if (profile == Profile::OffCpu) {
      add(kSwitchRule.system);
    }
  }
  return systems;
}

EventPlan planEvents(const std::vector<Profile>& profiles, const MachineFacts& facts) {
  EventPlan plan;
  std::vector<Profile> seen;
  for (const auto profile : profiles) {
    if (std::find(seen.begin(), seen.end(), profile) != seen.end())
      continue;
    seen.push_back(profile);
    switch (profile) {
    case Profile::Cpu:
      planCpu(facts, plan);
      break;
    case Profile::Gpu:
      planTracepoints("GPU", "GPU/DRM", {kGpuRules.begin(), kGpuRules.end()}, &kGpuFenceRule, facts,
                      plan);
      break;
    case Profile::DiskIo:
      planTracepoints("DiskIO", "block I/O", {kDiskRules.begin(), kDiskRules.end()}, nullptr, facts,
                      plan);
      break;
    case Profile::OffCpu:
      planOffCpu(facts, plan);
      break;
    }
  }
  if (plan.events.empty()) {
    plan.events.push_back("dummy");
    plan.notes.push_back("no profile has anything to sample on this machine; the trace holds only "
                         "which processes ran and what they mapped");
  }
  return plan;
}

} // namespace ovk::recorder
