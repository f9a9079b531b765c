/*
 * Checks the way from a raw argument list to the options of a capture, and the smaller parsers for
 * durations, profiles and CPU times. parseArguments returns options and an error together, and an
 * empty error means success; parsedOk checks that and hands on the options. Refusals are tables of
 * arguments, each with a piece of the message it must give. The help text is read back and its
 * option names are fed to the parser, so the two cannot drift apart. The CPU trigger gets made-up
 * times and counters, so its test never has to wait.
 */
#include "cli/CaptureOptions.h"

#include "cli/HelpText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using ovk::capture::CaptureOptions;
using ovk::capture::CpuTimes;
using ovk::capture::CpuTrigger;
using ovk::capture::parseArguments;
using ovk::capture::parseCpuTimes;
using ovk::capture::parseDuration;
using ovk::capture::parseProfiles;

namespace {

using Args = std::vector<std::string>;

// An ASSERT cannot be used in a function that returns a value, so a parse error is only recorded
// as a failure and the caller goes on with whatever options came back.
CaptureOptions parsedOk(const Args& args) {
  const auto parsed = parseArguments(args);
  EXPECT_EQ(parsed.error, "") << "for " << testing::PrintToString(args);
  return parsed.options;
}

} // namespace

TEST(CaptureOptions, DefaultsRecordFiveSecondsOfCpuAndGpu) {
  const auto options = parsedOk({});
  EXPECT_EQ(options.profiles, (Args{"CPU", "GPU"}));
  // Asserted first because reading an empty optional is undefined.
  ASSERT_TRUE(options.durationSeconds);
  EXPECT_EQ(*options.durationSeconds, 5.0);
  EXPECT_TRUE(options.outputDir.empty());
  EXPECT_TRUE(options.zipPath.empty());
  EXPECT_FALSE(options.noZip || options.elevate || options.relaunched || options.help);
  EXPECT_TRUE(options.command.empty());
}

TEST(CaptureOptions, ReadsEveryOptionInBothSpellings) {
  // Profile names may be parted by several blanks or a tab. "diskio" is accepted in lower case and
  // kept as typed, in the order given.
  const auto longForm = parsedOk({"--profiles", "GPU  CPU\tdiskio", "--duration=2.5", "--output",
                                  "out dir", "--zip=a.zip", "--elevate", "--directory", "/tmp"});
  EXPECT_EQ(longForm.profiles, (Args{"GPU", "CPU", "diskio"}));
  EXPECT_EQ(*longForm.durationSeconds, 2.5);
  EXPECT_EQ(longForm.outputDir, "out dir");
  EXPECT_EQ(longForm.zipPath, "a.zip");
  EXPECT_TRUE(longForm.elevate);
  EXPECT_EQ(longForm.directories, (Args{"/tmp"}));

  // A repeated -C adds a folder to the list, unlike a repeated duration, where the later value
  // replaces the earlier one.
  const auto shortForm =
      parsedOk({"-p", "CPU", "-d", "7", "-o", "o", "-z", "z.zip", "-C", "a", "-C", "b"});
  EXPECT_EQ(shortForm.profiles, (Args{"CPU"}));
  EXPECT_EQ(*shortForm.durationSeconds, 7.0);
  EXPECT_EQ(shortForm.outputDir, "o");
  EXPECT_EQ(shortForm.zipPath, "z.zip");
  EXPECT_EQ(shortForm.directories, (Args{"a", "b"}));

  EXPECT_TRUE(parsedOk({"--no-zip"}).noZip);
  EXPECT_TRUE(parsedOk({"--no-page"}).noPage);
  EXPECT_TRUE(parsedOk({"--no-symbols"}).noSymbols);
  // The last of a repeated option wins, as usual.
  EXPECT_EQ(*parsedOk({"-d", "1", "--duration", "3"}).durationSeconds, 3.0);
}

TEST(CaptureOptions, EverythingAfterTheSeparatorIsTheCommand) {
  // Only the first "--" separates. The later --duration and the last "--" are the command's own
  // words and must reach it untouched.
  const auto options = parsedOk({"-p", "CPU", "--", "sleep", "--duration", "1", "--"});
  EXPECT_EQ(options.command, (Args{"sleep", "--duration", "1", "--"}));
  // The index counts in the full argument list: "-p", "CPU" and "--" take 0 to 2, so "sleep" is at
  // 3. The separator stays in that list, which makes 7 arguments.
  EXPECT_EQ(options.commandIndex, 3u);
  EXPECT_FALSE(options.durationSeconds) << "the command decides how long";
  EXPECT_EQ(options.arguments.size(), 7u);
}

TEST(CaptureOptions, StartSwitchMarksTheRelaunch) {
  EXPECT_TRUE(parsedOk({"/Start"}).relaunched);
  EXPECT_TRUE(parsedOk({"--elevate", "-d", "2", "/Start"}).relaunched);

  // The library appends /Start after a command too; that one is dropped when
  // the switch was also given among the options.
  const auto relaunch = parsedOk({"/Start", "--elevate", "--", "echo", "/Start", "/Start"});
  EXPECT_TRUE(relaunch.relaunched);
  // Of the two trailing switches only the last is dropped; the one before it belongs to the
  // command.
  EXPECT_EQ(relaunch.command, (Args{"echo", "/Start"}));

  // With no /Start among the options nothing shows a relaunch, so the trailing one must stay with
  // the command or echo would lose an argument.
  const auto plain = parsedOk({"--elevate", "--", "echo", "/Start"});
  EXPECT_FALSE(plain.relaunched) << "a command's own last argument";
  EXPECT_EQ(plain.command, (Args{"echo", "/Start"}));
}

TEST(CaptureOptions, HelpAndVersionWinOverErrors) {
  // parsedOk also demands an empty error, so the bad duration must leave no message behind even
  // though it comes before --help.
  EXPECT_TRUE(parsedOk({"--duration", "abc", "--help"}).help);
  EXPECT_TRUE(parsedOk({"-h"}).help);
  EXPECT_TRUE(parsedOk({"--bogus", "--version"}).version);
  EXPECT_NE(ovk::capture::usageText().find("--profiles"), std::string::npos);
}

// --help and the reading come from one table: every name the help lists is
// read, taking a value exactly where the help names one, and no line is
// wider than a terminal.
TEST(CaptureOptions, EveryOptionInTheHelpIsReadAsItShows) {
  std::istringstream help(ovk::capture::usageText());
  // Counts the names tried, so that a change of the help's layout that matches no line fails
  // instead of passing with nothing checked.
  std::size_t listed = 0;
  for (std::string line; std::getline(help, line);) {
    EXPECT_LE(line.size(), ovk::capture::kHelpWidth) << line;
    // rfind with position 0 matches only at the start of the line, which leaves out headings and
    // the continuation lines of a text.
    if (line.rfind("  -", 0) != 0)
      continue;
    // "  -d, --duration SECONDS  text": the term ends at two blanks.
    std::istringstream term(line.substr(2, line.find("  ", 2) - 2));
    // For "-d, --duration SECONDS" this ends as "-d" and "--duration" with valued set, because a
    // word without a leading dash names a value. The comma is cut off the short name.
    std::vector<std::string> names;
    bool valued = false;
    for (std::string word; term >> word;) {
      if (word[0] != '-')
        valued = true;
      else
        names.push_back(word.back() == ',' ? word.substr(0, word.size() - 1) : word);
    }
    for (const std::string& name : names) {
      // Each name is given alone. A valued option must then ask for its value. A flag may still be
      // refused for another reason, so only the text "option '--name" is ruled out, which also
      // occurs inside "unknown option '--name'".
      const std::string error = parseArguments({name}).error;
      if (valued)
        EXPECT_EQ(error, "option '" + name + "' needs a value") << line;
      else
        EXPECT_EQ(error.find("option '" + name), std::string::npos) << line << ": " << error;
      ++listed;
    }
  }
  EXPECT_GT(listed, 0u);
}

TEST(CaptureOptions, APidRecordsUntilItsProgramEndsOrForTheDuration) {
  const auto pid = parsedOk({"--pid", "4242"});
  EXPECT_EQ(pid.pid, 4242);
  EXPECT_FALSE(pid.durationSeconds) << "the program's end decides";
  // A duration given with the pid is kept. An optional equals 3.0 only if it holds a value, so
  // this also checks that it is set.
  EXPECT_EQ(parsedOk({"--pid=7", "-d", "3"}).durationSeconds, 3.0);
}

TEST(CaptureOptions, BadArgumentsGiveOneLineNamingTheProblem) {
  // Each row gives arguments and a piece of the one message expected. A value after an option is
  // taken even if it starts with a dash, so "-5" is an invalid duration and not an unknown option.
  // An empty value as in "--output=" gets a different message from a missing one. Limits are tried
  // just outside their range: 86401 seconds, 101 percent, 3601 for --after. In the row of five
  // exit names each name is short enough alone, and only their sum is too long.
  const struct {
    Args args;
    const char* says;
  } cases[] = {
      {{"--duration", "abc"}, "invalid duration 'abc'"},
      {{"--call-graph", "dwarf,7"}, "invalid call graph 'dwarf,7'"},
      {{"--call-graph=frames"}, "invalid call graph 'frames'"},
      {{"--duration", "0"}, "invalid duration '0'"},
      {{"--duration", "-5"}, "invalid duration '-5'"},
      {{"--duration=1e3"}, "invalid duration '1e3'"},
      {{"--duration", "86401"}, "invalid duration '86401'"},
      {{"--duration"}, "option '--duration' needs a value"},
      {{"-o"}, "option '-o' needs a value"},
      {{"--output="}, "--output needs a folder name"},
      {{"--zip="}, "--zip needs a file name"},
      {{"--profiles", ""}, "needs at least one profile name"},
      {{"--profiles", " \t "}, "needs at least one profile name"},
      {{"--profiles", "CPU \"-cancel"}, "invalid profile name '\"-cancel'"},
      {{"--profiles", "CPU,GPU"}, "invalid profile name 'CPU,GPU'"},
      {{"--profiles", "CPU Heap"},
       "unknown profile 'Heap' (known profiles: CPU, GPU, DiskIO, OffCPU)"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--verbose=1"}, "unknown option '--verbose'"},
      {{"sleep", "1"}, "unexpected argument 'sleep' (put the command to record after --"},
      {{"--"}, "-- must be followed by the command to record"},
      {{"-d", "2", "--", "sleep", "1"}, "--duration cannot be combined with a command"},
      {{"--zip", "a.zip", "--no-zip"}, "--zip and --no-zip cannot be combined"},
      {{"--flight", "-d", "5"}, "--flight records in memory until Ctrl-C"},
      {{"--flight", "--file-mode"}, "--flight records in memory until Ctrl-C"},
      {{"--flight", "--", "make"}, "--flight records in memory until Ctrl-C"},
      {{"--flight", "--zip", "a.zip"}, "--flight makes one ZIP per bundle"},
      {{"--keep", "2"}, "--trigger, --after and --keep go with --flight"},
      {{"--flight", "--keep", "0"}, "invalid --keep '0'"},
      {{"--flight", "--keep", "-1"}, "invalid --keep '-1'"},
      {{"--flight", "--after", "3601"}, "invalid --after '3601'"},
      {{"--flight", "--trigger", "cpu>90%"}, "a CPU trigger reads cpu>PERCENT%:SECONDSs"},
      {{"--flight", "--trigger", "cpu>0%:3s"}, "a CPU trigger reads"},
      {{"--flight", "--trigger", "cpu>101%:3s"}, "a CPU trigger reads"},
      {{"--flight", "--trigger", "cpu>90%:0s"}, "a CPU trigger reads"},
      {{"--flight", "--trigger", "cpu>9 0%:3s"}, "a CPU trigger reads"},
      {{"--flight", "--trigger", "exit:"}, "1 to 15 visible characters"},
      {{"--flight", "--trigger", "exit:a-name-far-too-long"}, "1 to 15 visible characters"},
      {{"--flight", "--trigger", "exit:../x"}, "1 to 15 visible characters"},
      // The root core matches it: a plain token of the channel's, each once,
      // and the names of one kind within one field of the start message.
      {{"--flight", "--trigger", "exit:Web Content"}, "1 to 15 visible characters"},
      {{"--flight", "--trigger", "exit:make", "--trigger", "exit:make"},
       "--trigger exit:make is given twice"},
      {{"--flight", "--trigger", "exit:aaaaaaaaaaaaaa1", "--trigger", "exit:aaaaaaaaaaaaaa2",
        "--trigger", "exit:aaaaaaaaaaaaaa3", "--trigger", "exit:aaaaaaaaaaaaaa4", "--trigger",
        "exit:aaaaaaaaaaaaaa5"},
       "the names of the exit triggers take at most 64 bytes together"},
      {{"--flight", "--trigger", "idle"}, "give cpu>PERCENT%:SECONDSs, exit:NAME or start:NAME"},
      {{"--snapshot", "--flight"}, "--snapshot asks your running flight capture"},
      {{"--pid", "0"}, "invalid --pid '0'"},
      {{"--pid", "12x"}, "invalid --pid '12x'"},
      {{"--pid", "-3"}, "invalid --pid '-3'"},
      {{"--pid", "99999999"}, "invalid --pid '99999999'"},
      {{"--pid", "012"}, "invalid --pid '012'"},
      {{"--pid", "12", "--", "sleep", "1"}, "--pid cannot be combined with a command"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseArguments(c.args);
    // Searching for a piece leaves the rest of the message free to change.
    EXPECT_NE(parsed.error.find(c.says), std::string::npos)
        << testing::PrintToString(c.args) << " gave: " << parsed.error;
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
  }
}

TEST(CaptureOptions, AFlightTakesItsTriggersKeepAndAfter) {
  const auto parsed =
      parseArguments({"--flight", "--trigger", "cpu>92.5%:1.5s", "--trigger=exit:make", "--trigger",
                      "start:cc1plus", "--after", "2", "--keep", "3"});
  ASSERT_EQ(parsed.error, "");
  const auto& options = parsed.options;
  EXPECT_TRUE(options.flight);
  EXPECT_FALSE(options.durationSeconds) << "a flight lasts until Ctrl-C";
  // CPU triggers and process triggers go into separate lists, each checked by position:
  // "exit:make" was given before "start:cc1plus", so it is number 0. Both kinds of process trigger
  // share one type, and onExit tells them apart.
  ASSERT_EQ(options.triggers.cpu.size(), 1u);
  EXPECT_DOUBLE_EQ(options.triggers.cpu[0].percent, 92.5);
  EXPECT_DOUBLE_EQ(options.triggers.cpu[0].seconds, 1.5);
  ASSERT_EQ(options.triggers.processes.size(), 2u);
  EXPECT_TRUE(options.triggers.processes[0].onExit);
  EXPECT_EQ(options.triggers.processes[0].name, "make");
  EXPECT_FALSE(options.triggers.processes[1].onExit);
  EXPECT_DOUBLE_EQ(options.afterSeconds, 2.0);
  EXPECT_EQ(options.keep, 3u);
  EXPECT_TRUE(parseArguments({"--snapshot"}).options.snapshotRequest);
}

TEST(CaptureOptions, TheCpuTriggerFiresAfterItsTimeAboveAndOnceEachTime) {
  // Only the line for all CPUs together counts, so text without it gives no value.
  EXPECT_FALSE(parseCpuTimes("intr 1 2 3"));
  const auto parsed = parseCpuTimes("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n");
  ASSERT_TRUE(parsed);
  // The fields add up to 100 + 50 + 800 + 50 = 1000. Idle (800) and waiting for I/O (50) are not
  // busy, which leaves 150. The "cpu0" line must not be added in.
  EXPECT_EQ(parsed->total, 1000u);
  EXPECT_EQ(parsed->busy, 150u);
  CpuTrigger trigger({90, 1.0});
  // Readings every half second: busy share 95%, 95%, 95%, then 10%, then 95% again.
  std::uint64_t busy = 0, total = 0;
  // The kernel's counters only grow, so each reading adds to the sums: a share of 0.95 adds 950
  // busy ticks to 1000 in total. The trigger has to work from the difference between two readings.
  const auto at = [&](double share) {
    busy += static_cast<std::uint64_t>(share * 1000);
    total += 1000;
    return CpuTimes{busy, total};
  };
  // The first reading has none before it to compare with, so it can only set the starting point.
  EXPECT_FALSE(trigger.feed(0.0, at(0)));
  EXPECT_FALSE(trigger.feed(0.5, at(0.95))) << "above for half a second";
  // The step from 0.0 to 0.5 was already at 95%, so the time above counts from 0.0 and reaches the
  // full second here.
  EXPECT_TRUE(trigger.feed(1.0, at(0.95))) << "above for a second";
  EXPECT_FALSE(trigger.feed(1.5, at(0.95))) << "fires once while it stays above";
  // The fall to 10% arms the trigger again. The next time above counts from 2.0, so 2.5 is too
  // early and 3.0 fires.
  EXPECT_FALSE(trigger.feed(2.0, at(0.10)));
  EXPECT_FALSE(trigger.feed(2.5, at(0.95)));
  EXPECT_TRUE(trigger.feed(3.0, at(0.95))) << "again after falling below";
}

TEST(CaptureOptions, DurationsAreDecimalSeconds) {
  // Zero can mark a rejected text because a duration of zero is itself refused. Signs, exponents,
  // hexadecimal, "inf" and "nan" are forms that strtod would take, so the table pins that they are
  // turned down.
  const struct {
    const char* text;
    double seconds; // 0 for rejected
  } cases[] = {{"5", 5},         {"2.5", 2.5}, {".5", 0.5}, {"5.", 5},   {"86400", 86400},
               {"0.001", 0.001}, {"0", 0},     {"0.0", 0},  {"", 0},     {".", 0},
               {" 5", 0},        {"5 ", 0},    {"5s", 0},   {"inf", 0},  {"nan", 0},
               {"0x10", 0},      {"1e2", 0},   {"+5", 0},   {"1.2.3", 0}};
  for (const auto& c : cases) {
    const auto value = parseDuration(c.text);
    if (c.seconds == 0) {
      EXPECT_FALSE(value) << "'" << c.text << "'";
    } else {
      ASSERT_TRUE(value) << "'" << c.text << "'";
      EXPECT_DOUBLE_EQ(*value, c.seconds);
    }
  }
}

TEST(CaptureOptions, ProfilesAreSplitAtBlanksAndKeptOnce) {
  std::string error;
  // The second "CPU" is dropped and the first keeps its place. "cpu" stays, because duplicates are
  // compared by exact spelling at this step.
  EXPECT_EQ(parseProfiles(" CPU GPU  CPU DiskIO cpu ", error),
            (Args{"CPU", "GPU", "DiskIO", "cpu"}));
  EXPECT_EQ(error, "");
  for (const char* bad : {"CPU;rm", "CPU/x", "C\"PU", "CPU\\", "\xc3\xa9t\xc3\xa9", "gpu_2"}) {
    // Cleared for each case, or the message of the one before would satisfy the check below.
    error.clear();
    EXPECT_TRUE(parseProfiles(bad, error).empty()) << bad;
    EXPECT_NE(error, "") << bad;
  }
}
