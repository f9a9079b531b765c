/*
 * Checks the text that describes a recording for a reader on another machine, and the quoting of
 * words for a shell. The first test fills a SystemInfo by hand and looks up each expected line in
 * the result; the second gives shellQuote one word at a time.
 */
#include "report/SystemInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ovk::capture;

TEST(SystemInfo, ExplainsTheRecordingOnAnotherMachine) {
  SystemInfo info;
  info.toolVersion = "0.1.0";
  info.commandLine = {"ovk-capture", "--profiles", "CPU GPU", "--", "sh", "-c", "it's"};
  info.profiles = {"CPU", "GPU"};
  info.started = 1800000000;
  info.stopped = 1800000005;
  info.durationSeconds = 2.5;
  info.command = {"sh", "-c", "it's"};
  info.commandOutcome = "exit status 0";
  info.kernel = "Linux 6.1.0 #1 SMP x86_64";
  info.cpusOnline = 2;
  info.cpusConfigured = 4;
  info.perfVersion = "perf version 6.1.187";
  const std::string text = systemInfoText(info);
  // Each expected string ends in a newline, so extra text at the end of a line fails; the order of
  // the lines is not checked.
  for (const std::string& line : std::vector<std::string>{
           "tool: ovk-capture 0.1.0\n",
           "command line: ovk-capture --profiles 'CPU GPU' -- sh -c 'it'\\''s'\n",
           "profiles: CPU GPU\n", "started: " + isoLocalTime(1800000000) + "\n",
           "stopped: " + isoLocalTime(1800000005) + "\n", "planned duration: 2.5 s\n",
           "recorded command: sh -c 'it'\\''s'\n", "command outcome: exit status 0\n",
           "kernel: Linux 6.1.0 #1 SMP x86_64\n", "cpus: 2 online, 4 configured\n",
           "perf: perf version 6.1.187\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // Only the length, 24 characters, is compared, since the digits and the offset depend on the
  // machine's time zone.
  EXPECT_EQ(isoLocalTime(1800000000).size(), std::string("2027-01-15T08:00:00+0000").size());
}

TEST(SystemInfo, ShellQuotingOnlyWhereNeeded) {
  EXPECT_EQ(shellQuote("--duration=5"), "--duration=5");
  EXPECT_EQ(shellQuote("/tmp/a.zip"), "/tmp/a.zip");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("$HOME"), "'$HOME'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}
