/*
 * Checks how the requested profiles and the facts known about a machine become a list of perf
 * events, with descriptions of what is recorded and notes on what cannot be. The machines are
 * made-up MachineFacts values, so the results do not depend on the kernel the tests run on. Event
 * lists are compared exactly, order included, while descriptions and notes are searched for
 * fragments, so their wording can grow around those. The name lookup and the choice of tracepoint
 * systems to list are checked last.
 */
#include "profiles/Profiles.h"

#include <gtest/gtest.h>

namespace {

using namespace ovk::recorder;

MachineFacts bareMachine() {
  // hardwareCycles keeps its default here, and the cases below count on that to get cpu-clock
  // rather than cycles.
  MachineFacts facts;
  facts.tracepointsListed = true;
  facts.tracepoints["block"] = {"block_rq_complete", "block_rq_insert", "block_rq_issue"};
  facts.tracepoints["sched"] = {"sched_switch", "sched_wakeup", "sched_waking"};
  // The fence core exists in kernels without any GPU.
  facts.tracepoints["dma_fence"] = {"dma_fence_emit", "dma_fence_signaled"};
  return facts;
}

MachineFacts gpuMachine() {
  MachineFacts facts = bareMachine();
  facts.hardwareCycles = true;
  facts.tracepoints["drm"] = {"drm_vblank_event", "drm_vblank_event_queued"};
  facts.tracepoints["i915"] = {"i915_reg_rw", "i915_request_add", "i915_request_retire"};
  return facts;
}

// True if at least one line contains the part, compared with case; which line it was does not
// matter.
bool mentions(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines)
    if (line.find(part) != std::string::npos)
      return true;
  return false;
}

TEST(Profiles, EventsPerProfileAndMachine) {
  struct Case {
    const char* name;
    std::vector<Profile> profiles;
    MachineFacts facts;
    std::vector<std::string> events;
  };
  // Only the problem text is set, so tracepoints stay empty and tracepointsListed keeps its
  // default: a machine whose tracepoints could not be read, as opposed to one that lacks them.
  MachineFacts unlisted;
  unlisted.tracepointProblem = "tracefs is not mounted";
  // Without sched_waking the plan has to fall back to sched_wakeup; when both are listed, only
  // sched_waking is expected.
  MachineFacts oldScheduler = bareMachine();
  oldScheduler.tracepoints["sched"] = {"sched_switch", "sched_wakeup"};
  // Events follow the order in which the profiles are named, so DiskIO before CPU puts the block
  // events first. A profile named twice adds its events once. Fence tracepoints alone do not make
  // a GPU: on the bare machine the GPU profile yields nothing, and a plan with no event at all
  // gets "dummy" in place of an empty list.
  const std::vector<Case> cases{
      {"CPU without counters", {Profile::Cpu}, bareMachine(), {"cpu-clock/freq=999/"}},
      {"CPU with counters", {Profile::Cpu}, gpuMachine(), {"cycles/freq=999/"}},
      {"GPU without a GPU", {Profile::Cpu, Profile::Gpu}, bareMachine(), {"cpu-clock/freq=999/"}},
      // The driver's register-access event stays out; the fences join.
      {"GPU with one",
       {Profile::Gpu},
       gpuMachine(),
       {"drm:drm_vblank_event", "drm:drm_vblank_event_queued", "i915:i915_request_add",
        "i915:i915_request_retire", "dma_fence:dma_fence_emit", "dma_fence:dma_fence_signaled"}},
      {"DiskIO",
       {Profile::DiskIo, Profile::Cpu},
       bareMachine(),
       {"block:block_rq_issue", "block:block_rq_complete", "cpu-clock/freq=999/"}},
      {"twice named", {Profile::Cpu, Profile::Cpu}, bareMachine(), {"cpu-clock/freq=999/"}},
      {"nothing to sample", {Profile::Gpu}, bareMachine(), {"dummy"}},
      {"no tracefs", {Profile::DiskIo}, unlisted, {"dummy"}},
      // Switches with the waiting thread's stack; wake-ups without the waker's.
      {"OffCPU",
       {Profile::Cpu, Profile::OffCpu},
       bareMachine(),
       {"cpu-clock/freq=999/", "sched:sched_switch", "sched:sched_waking/call-graph=no/"}},
      {"OffCPU before sched_waking",
       {Profile::OffCpu},
       oldScheduler,
       {"sched:sched_switch", "sched:sched_wakeup/call-graph=no/"}},
      {"OffCPU without tracefs", {Profile::OffCpu}, unlisted, {"dummy"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planEvents(c.profiles, c.facts).events, c.events) << c.name;
}

TEST(Profiles, WhatCannotBeRecordedIsSaidInTheNotes) {
  const auto plan = planEvents({Profile::Cpu, Profile::Gpu}, bareMachine());
  // The GPU profile adds no event on this machine, yet there are still two descriptions, one for
  // each requested profile.
  ASSERT_EQ(plan.descriptions.size(), 2u);
  EXPECT_TRUE(mentions(plan.descriptions, "cpu-clock event, sampled 999 times a second"));
  EXPECT_TRUE(mentions(plan.notes, "GPU: this machine's kernel has no GPU/DRM tracepoints"));
  EXPECT_TRUE(mentions(plan.notes, "no hardware cycle counter"));

  const auto withGpu = planEvents({Profile::Cpu, Profile::Gpu}, gpuMachine());
  // Notes are for shortfalls only, so a machine that offers everything requested yields none.
  EXPECT_TRUE(withGpu.notes.empty());
  // The six are two from drm, two from i915 and two from dma_fence; i915_reg_rw is not counted, as
  // it is not recorded.
  EXPECT_TRUE(mentions(withGpu.descriptions, "GPU: 6 GPU/DRM tracepoints (drm, i915, dma_fence)"));

  MachineFacts unlisted;
  unlisted.tracepointProblem = "tracefs is not mounted";
  // The reason given in tracepointProblem has to reach the user word for word, for GPU and OffCPU
  // alike.
  EXPECT_TRUE(mentions(planEvents({Profile::Gpu}, unlisted).notes, "(tracefs is not mounted)"));
  EXPECT_TRUE(mentions(planEvents({Profile::OffCpu}, unlisted).notes, "(tracefs is not mounted)"));
  EXPECT_TRUE(mentions(planEvents({Profile::OffCpu}, bareMachine()).descriptions,
                       "with the call stack of the thread that leaves the CPU"));
}

TEST(Profiles, NamesAndTheSystemsToList) {
  // Case is ignored, but the whole name must match: "CPUs" is not taken for CPU.
  EXPECT_EQ(profileFromName("dIsKiO"), Profile::DiskIo);
  EXPECT_EQ(profileFromName("CPUs"), std::nullopt);
  EXPECT_EQ(profileName(Profile::Gpu), "GPU");
  EXPECT_EQ(knownProfileNames(), "CPU, GPU, DiskIO, OffCPU");
  EXPECT_TRUE(tracepointSystems({Profile::Cpu}).empty());
  EXPECT_EQ(profileFromName("offcpu"), Profile::OffCpu);
  EXPECT_EQ(tracepointSystems({Profile::OffCpu}), std::vector<std::string>{"sched"});
  // A repeated profile must not make its system appear twice.
  EXPECT_EQ(tracepointSystems({Profile::DiskIo, Profile::DiskIo}),
            std::vector<std::string>{"block"});
  // Only membership is checked, so adding another GPU driver's system does not break this test.
  const auto gpu = tracepointSystems({Profile::Gpu});
  EXPECT_NE(std::find(gpu.begin(), gpu.end(), "drm"), gpu.end());
  EXPECT_NE(std::find(gpu.begin(), gpu.end(), "dma_fence"), gpu.end());
}

} // namespace
