/*
 * Checks how parseRecorderStatus turns the recorder's exit code and answer into a few facts:
 * whether it records, whether it holds a report, perf's pid and the seconds the rings cover. The
 * code alone does not settle them: 0 comes with a running recording and with an interrupted stop,
 * and 7 with data that can be placed and with data that is lost.
 */
#include "core/RecorderStatus.h"

#include <gtest/gtest.h>

namespace {

using ovk::capture::parseRecorderStatus;

TEST(RecorderStatus, WhatTheRecorderHoldsAndWhoseItIs) {
  // The recorder's answers as -status gives them.
  const std::string state = "state: /run/ovk-recorder, data: /var/tmp/ovk-recorder/rec-a1, ";
  struct Case {
    const char* what;
    int code;
    std::string output;
    bool recording;
    bool holdsReport;
    // Empty when the answer names no pid; a perf that has ended still gives its own.
    std::optional<long> perf;
    // In the first case this is 152, the time that fits, and not the 3 seconds recorded so far.
    std::optional<long> ringSeconds;
  };
  const std::vector<Case> cases{
      {"recording in memory mode", 0,
       state + "perf pid 42\na recording is in progress: profiles CPU, perf pid 42, since x (3 "
               "s), the rings hold all of it so far (about 152 s fit)\nmemory mode: a ring of 16 "
               "MiB per CPU (240 MiB for 15 CPUs) keeps the most recent part, about the last 152 "
               "s at the default profiles\n",
       true, true, 42, 152},
      {"a stop interrupted while perf ends", 0,
       state + "perf pid 43\na stop was interrupted while perf pid 43 was ending: -stop PATH "
               "places its report, -cancel discards it\n",
       false, true, 43, std::nullopt},
      {"perf ended, its data placeable", 7,
       state + "perf pid 44\nno recording is in progress: a recording whose perf (pid 44) ended on "
               "its own (it left no message); -stop PATH places the report of what perf wrote, "
               "-cancel discards it\n",
       false, true, 44, std::nullopt},
      {"perf ended, its data lost", 7,
       state + "perf pid 45\nno recording is in progress: found a recording whose perf (pid 45) "
               "ended on its own, and perf's data is lost; -cancel or -start clears it\n",
       false, false, 45, std::nullopt},
      {"nothing", 4, "no recording is in progress\n", false, false, std::nullopt, std::nullopt},
      {"no answer", -1, "", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto status = parseRecorderStatus(c.code, c.output);
    EXPECT_EQ(status.recording, c.recording) << c.what;
    EXPECT_EQ(status.holdsReport, c.holdsReport) << c.what;
    EXPECT_EQ(status.perfPid, c.perf) << c.what;
    EXPECT_EQ(status.ringSeconds, c.ringSeconds) << c.what;
    // The leading part with the folders must be gone from the text that is kept.
    EXPECT_EQ(status.said.rfind("state: ", 0), std::string::npos) << c.what;
  }
}

} // namespace
