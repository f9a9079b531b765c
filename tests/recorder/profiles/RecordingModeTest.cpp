/*
 * Checks the choices behind a recording's mode: how large a ring the kernel's lock limits allow,
 * how sizes are printed, which -start options are accepted, and which arguments perf is given as a
 * result. Each step is tested on its own with literal values, so no perf process is started and
 * the limits of the host play no part. Refused command lines are matched by a fragment of the
 * error text, which ties each one to the rule it is meant to hit.
 */
#include "profiles/RecordingMode.h"
#include "cli/RecorderGrammar.h"
#include "perf/PerfCommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace ovk::recorder;

constexpr std::uint64_t kMiB = 1u << 20;

TEST(RecordingMode, RingsFitWhatTheKernelLetsAUserLock) {
  // The kernel's accounting: (pages + 1) per CPU against perf_event_mlock_kb
  // per CPU, the rest against RLIMIT_MEMLOCK; root is not limited.
  struct Case {
    const char* what;
    std::uint64_t wanted;
    // The values below are, in order: whether the user is root, perf_event_mlock_kb,
    // RLIMIT_MEMLOCK in bytes, the number of CPUs and the page size.
    LockLimits limits;
    std::uint64_t expected;
  };
  // With 516 KiB per CPU, a 512 KiB ring (128 pages + 1 = 516 KiB) just fits. A 1 MiB ring takes
  // 1028 KiB, leaving 512 KiB per CPU for RLIMIT_MEMLOCK: 32 MiB on 64 CPUs exceeds 8 MiB, but 7.5
  // MiB on 15 CPUs fits. A 2 MiB ring would leave 1536 KiB per CPU, 22.5 MiB on 15, so the
  // doubling stops there. With both limits at 0, even a one-page ring does not fit, and the result
  // is 0.
  const std::vector<Case> cases{
      {"root gets what it asks", 16 * kMiB, {true, 516, 8 * kMiB, 64, 4096}, 16 * kMiB},
      {"a user at the default limit, many CPUs",
       16 * kMiB,
       {false, 516, 8 * kMiB, 64, 4096},
       512 * 1024},
      {"RLIMIT_MEMLOCK adds a doubling on few CPUs",
       16 * kMiB,
       {false, 516, 8 * kMiB, 15, 4096},
       1 * kMiB},
      {"an unlimited memlock lets a user have it all",
       16 * kMiB,
       {false, 516, UINT64_MAX / 2, 15, 4096},
       16 * kMiB},
      {"never more than asked", 1 * kMiB, {false, 516, 8 * kMiB, 1, 4096}, 1 * kMiB},
      {"a size between powers of two rounds down", 3 * kMiB, {true, 516, 0, 4, 4096}, 2 * kMiB},
      {"not even a page", 16 * kMiB, {false, 0, 0, 4, 4096}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ringBytesWithinLimits(c.wanted, c.limits), c.expected) << c.what;
}

TEST(RecordingMode, SizesReadAsPeopleWriteThem) {
  EXPECT_EQ(byteSizeText(16 * kMiB), "16 MiB");
  EXPECT_EQ(byteSizeText(512 * 1024), "512 KiB");
  EXPECT_EQ(byteSizeText(240 * kMiB), "240 MiB");
  // Sizes that are not a whole number of the larger unit get a fraction: 1536 / 1024 = 1.5.
  EXPECT_EQ(byteSizeText(1536 * kMiB), "1.5 GiB");
  EXPECT_EQ(byteSizeText(100), "100 bytes");
}

TEST(RecordingMode, StartOptionsParseAndBadOnesAreRefused) {
  {
    const auto parsed = parseArguments({"-start", "CPU", "-start", "GPU"});
    ASSERT_EQ(parsed.error, "");
    // The options are a reference into parsed, which therefore has to outlive them; the braces
    // give each command line its own pair.
    const auto& options = std::get<StartRequest>(parsed.request).options;
    EXPECT_EQ(options.mode, RecordingMode::Memory);
    EXPECT_EQ(options.ringMiB, kDefaultRingMiB);
    EXPECT_EQ(options.lifetimeSeconds, kDefaultLifetimeSeconds);
  }
  {
    const auto parsed =
        parseArguments({"-start", "CPU", "-filemode", "-reserve", "64", "-lifetime", "30"});
    ASSERT_EQ(parsed.error, "");
    const auto& options = std::get<StartRequest>(parsed.request).options;
    EXPECT_EQ(options.mode, RecordingMode::File);
    EXPECT_EQ(options.reserveMiB, 64u);
    EXPECT_EQ(options.lifetimeSeconds, 30);
  }
  {
    const auto parsed = parseArguments({"-start", "CPU", "-buffersize", "64"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(std::get<StartRequest>(parsed.request).options.ringMiB, 64u);
  }
  {
    const auto parsed = parseArguments({"-start", "CPU", "-buffersize", "4", "-flight"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_TRUE(std::get<StartRequest>(parsed.request).options.flight);
    // flight has to be asked for; a plain -start leaves it off.
    EXPECT_FALSE(std::get<StartRequest>(parseArguments({"-start", "CPU"}).request).options.flight);
  }
  // The first text is what the user types, the second what perf is given. A bare "dwarf" gets a
  // stack size of 4096 bytes added, while an explicit size is kept.
  for (const auto& [given, perf] : std::vector<std::pair<std::string, std::string>>{
           {"fp", "fp"}, {"dwarf", "dwarf,4096"}, {"dwarf,1024", "dwarf,1024"}, {"lbr", "lbr"}}) {
    const auto parsed = parseArguments({"-start", "CPU", "-callgraph", given});
    ASSERT_EQ(parsed.error, "") << given;
    EXPECT_EQ(callGraphText(std::get<StartRequest>(parsed.request).options.callGraph), perf);
  }
  struct Case {
    std::vector<std::string> arguments;
    const char* error;
  };
  // Some values break just one rule: 65536 is a multiple of 8 but too large, 2048 is a power of
  // two but above 1024, and 0x10 is refused because sizes are decimal. Others are valid alone but
  // clash with the mode, such as -reserve without -filemode. For "-reserve x" the bad value is
  // what gets reported, although -filemode is absent too.
  const std::vector<Case> cases{
      {{"-start", "CPU", "-callgraph"}, "-callgraph needs fp, dwarf"},
      {{"-start", "CPU", "-callgraph", "dwarf,12"}, "a multiple of 8"},
      {{"-start", "CPU", "-callgraph", "dwarf,65536"}, "-callgraph needs"},
      {{"-start", "CPU", "-callgraph", "dwarf,0x10"}, "-callgraph needs"},
      {{"-start", "CPU", "-callgraph", "Dwarf"}, "-callgraph needs"},
      {{"-start", "CPU", "-buffersize"}, "-buffersize needs the ring per CPU in MiB"},
      {{"-start", "CPU", "-buffersize", "3"}, "a power of two"},
      {{"-start", "CPU", "-buffersize", "2048"}, "a power of two from 1 to 1024"},
      {{"-start", "CPU", "-buffersize", "-4"}, "-buffersize needs"},
      {{"-start", "CPU", "-lifetime", "0"}, "-lifetime needs the most seconds"},
      {{"-start", "CPU", "-lifetime", "1e3"}, "-lifetime needs"},
      {{"-start", "CPU", "-reserve", "x"}, "-reserve needs the free space"},
      {{"-start", "CPU", "-filemode", "-reserve", "0"}, "at least 1"},
      {{"-start", "CPU", "-filemode", "-buffersize", "4"}, "-buffersize sizes memory mode"},
      {{"-start", "CPU", "-reserve", "4"}, "-reserve bounds -filemode"},
      {{"-start", "CPU", "-filemode", "-start", "GPU"}, "-start NAME must come before"},
      {{"-start", "CPU", "-memorymode"}, "unexpected argument '-memorymode'"},
      {{"-start", "CPU", "-filemode", "-flight"}, "-flight keeps recording in memory mode"},
      {{"-start", "CPU", "-flight", "-start", "GPU"}, "-start NAME must come before"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseArguments(c.arguments);
    // An argument list that is wrongly accepted fails here as well, since an empty error cannot
    // contain the expected fragment.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << ::testing::PrintToString(c.arguments) << "\nerror: " << parsed.error;
  }
}

TEST(RecordingMode, PerfOverwritesItsRingsOnlyInMemoryMode) {
  const PerfRecordPaths paths{"/s/rec-a/buildid", "/s/rec-a/control", "/s/rec-a/ack",
                              "/s/rec-a/perf.data"};
  EventPlan plan;
  // callGraph is not set, so the "fp" expected below comes from EventPlan's own default.
  plan.events = {"cpu-clock/freq=999/"};
  const auto has = [](const std::vector<std::string>& arguments, const std::string& what) {
    return std::find(arguments.begin(), arguments.end(), what) != arguments.end();
  };
  const auto memory = perfRecordArguments(paths, plan, RecordingMode::Memory, 16 * kMiB, 4096);
  EXPECT_TRUE(has(memory, "--overwrite"));
  const auto ring = std::find(memory.begin(), memory.end(), "-m");
  ASSERT_NE(ring, memory.end());
  // perf reads a plain number after -m as pages: 16 MiB / 4096 bytes = 4096 pages. That this
  // equals the page size is a coincidence of the numbers chosen.
  EXPECT_EQ(*(ring + 1), "4096") << "16 MiB in pages";
  // Only a flight recording writes its rings out on a signal.
  EXPECT_FALSE(has(memory, "--switch-output=signal"));
  EXPECT_TRUE(has(perfRecordArguments(paths, plan, RecordingMode::Memory, 16 * kMiB, 4096, true),
                  "--switch-output=signal"));
  // File mode is given a ring size of 0 and must leave -m out altogether, so perf uses its own
  // default.
  const auto file = perfRecordArguments(paths, plan, RecordingMode::File, 0, 4096);
  EXPECT_FALSE(has(file, "--overwrite"));
  EXPECT_FALSE(has(file, "-m"));
  for (const auto& arguments : {memory, file}) {
    // The output path has to stay the last argument in both modes.
    EXPECT_EQ(arguments.back(), "/s/rec-a/perf.data");
    EXPECT_TRUE(has(arguments, "CLOCK_MONOTONIC"));
    EXPECT_TRUE(has(arguments, "fifo:/s/rec-a/control,/s/rec-a/ack"));
    // Neither mode's stop waits for the BPF side-band or a build-id pass.
    EXPECT_TRUE(has(arguments, "--no-bpf-event"));
    EXPECT_TRUE(has(arguments, "--buildid-mmap"));
    const auto callGraph = std::find(arguments.begin(), arguments.end(), "--call-graph");
    ASSERT_NE(callGraph, arguments.end());
    EXPECT_EQ(*(callGraph + 1), "fp");
  }
  // The text in the plan is handed to perf unchanged, so it must already be in the form perf
  // expects.
  plan.callGraph = "dwarf,4096";
  EXPECT_TRUE(
      has(perfRecordArguments(paths, plan, RecordingMode::Memory, 16 * kMiB, 4096), "dwarf,4096"));
}

} // namespace
